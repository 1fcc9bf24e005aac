// Drives the account store from a process of its own, so that tests can read back what
// another process wrote, crash a writer half-way, or run without a keyring.
//   account_store_probe dump <folder>
//   account_store_probe save <folder> <key> <display> [file-size-limit]
//   account_store_probe write <folder> <name> <text>
// Prints the result (or the failure's sentence) on standard output; exit 0 on success.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "src/desktop_session/account_store.h"

namespace {

int report(const qx::Status& status) {
  std::cout << (status ? "ok" : status.error()) << "\n";
  return status ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  const std::filesystem::path folder = argc > 2 ? argv[2] : "";
  if (mode == "dump") {
    auto index = qx::load_account_index(folder);
    if (!index) return report(std::move(index).take_error());
    std::cout << *qx::serialize_account_index(*index) << "\n";
    for (const auto& [key, account] : index->entries) {
      auto token = qx::read_saved_session(folder, account);
      std::cout << key << "=" << (token ? *token : token.error()) << "\n";
    }
    return 0;
  }
  if (mode == "save" && argc >= 5) {
    if (argc >= 6) {
      // A small file-size limit makes the write of the temporary file fail part-way.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlim_t limit = std::strtoull(argv[5], nullptr, 10);
      const rlimit r{limit, limit};
      setrlimit(RLIMIT_FSIZE, &r);
    }
    auto index = qx::load_account_index(folder);
    if (!index) return report(std::move(index).take_error());
    index->entries[argv[3]].display = argv[4];
    return report(qx::save_account_index(folder, *index));
  }
  if (mode == "write" && argc >= 5)
    return report(qx::write_protected_file(folder, argv[3], argv[4]));
  std::cerr << "usage: account_store_probe dump|save|write <folder> ...\n";
  return 2;
}
