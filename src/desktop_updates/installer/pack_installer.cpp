// Build tool: pack_installer STUB PROGRAM OUT writes the installer STUB carrying PROGRAM.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "src/desktop_updates/installer/carried_program.h"

// Reads both inputs whole, writes the packed result beside OUT and moves it into place. Ends with
// 2 for a wrong argument count and 1 when reading or writing fails.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pack_installer STUB PROGRAM OUT\n");
    return 2;
  }
  // Whole-file reads: the programs of a sanitised build are hundreds of megabytes.
  auto slurp = [](const char* path, std::string& out) {
    // Opening at the end makes tellg() give the file's size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    out.resize(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    return static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(out.size())));
  };
  std::string stub, program;
  if (!slurp(argv[1], stub) || !slurp(argv[2], program)) {
    std::fprintf(stderr, "pack_installer: cannot read its inputs\n");
    return 1;
  }
  const std::string temporary = std::string(argv[3]) + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << qx::installer::Pack(stub, program);
    // Flushing here brings out write errors while the file can still be refused, before the
    // rename.
    if (!out.flush()) {
      std::fprintf(stderr, "pack_installer: cannot write %s\n", argv[3]);
      return 1;
    }
  }
  // The mode is set before the rename, so OUT never appears under its final name without its
  // execute bits.
  if (::chmod(temporary.c_str(), 0755) != 0 || std::rename(temporary.c_str(), argv[3]) != 0) {
    std::fprintf(stderr, "pack_installer: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
