// The ZIP inventory check of a component archive: an archive of arbitrary bytes extracts only
// when it holds exactly the signed files, each with its size and digest.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_check.h"
#include "helper/slots/extract.h"
#include "helper/slots/file_digest.h"

using namespace qx;
using namespace qx::helper;
using namespace qx::fuzz;
namespace fs = std::filesystem;

namespace {

// The signed inventory the seed archives were made for.
const std::pair<const char*, const char*> kFiles[] = {
    {"bin/postgres", "postgres program\n"},
    {"share/readme.txt", "readme\n"},
    {"lib/libpq.so.5", ""},
};

std::string digest_of(std::string_view content) {
  Sha256 sha;
  sha.update({content.data(), content.size()});
  return sha.finish();
}

const Package& component() {
  static const Package made = [] {
    Package p;
    p.name = "postgres";
    p.files.emplace();
    for (auto [path, content] : kFiles)
      p.files->push_back(
          {path, static_cast<std::int64_t>(std::string_view(content).size()), digest_of(content)});
    return p;
  }();
  return made;
}

const fs::path& work() {
  static const fs::path made = [] {
    // Memory-backed when it can be: every input is written and extracted.
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path w = base / ("qx-fuzz-zip-" + std::to_string(::getpid()));
    fs::create_directories(w);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work(), ec);
    });
    return w;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = work() / "component.zip";
  const fs::path folder = work() / "slot";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directory(folder);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  StopSignal stop;
  auto extracted = extract_component(archive, component(), folder, stop);
  if (!extracted) {
    const std::string& e = extracted.error();
    if (!e.starts_with("The component archive could not be read: "))
      expect_known(e,
                   {kInventoryMismatch, kIncompleteArchive, kExtractedTooLong, kExtractedMismatch});
    return 0;
  }
  // Exactly the inventory, each file with its signed content, nothing linked.
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    expect(!entry.is_symlink(), "nothing extracted is a link");
    if (entry.is_regular_file()) ++count;
  }
  expect(count == std::size(kFiles), "exactly the signed files");
  for (auto [path, content] : kFiles) {
    std::ifstream in(folder / path, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expect(got == content, "each file holds its signed content");
  }
  return 0;
}
