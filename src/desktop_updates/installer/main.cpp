// QuillmarSchoolDesktopSetup: the desktop's installer. Run with the single argument "/S", it
// installs the desktop program it carries for the current user and ends with 0; anything
// else ends with a code of its own and a sentence on standard error.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/user_dirs.h"
#include "src/desktop_updates/installer/carried_program.h"
#include "src/desktop_updates/installer/desktop_install.h"

namespace {

enum ExitCode {
  kInstalled = 0,
  kFailed = 1,
  kUsage = 2,
  kDamaged = 3,
  kNoDataFolder = 4,
  kBusy = 5,
};

int ended(int code, const std::string& sentence) {
  std::fprintf(stderr, "%s\n", sentence.c_str());
  return code;
}

// This program's own file, as it runs (also when it runs from a descriptor).
bool read_own_image(std::string& out) {
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (ok && done < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

int run(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "/S") != 0)
    return ended(kUsage, "Run this installer with /S to install Quillmar School Desktop.");
  std::string image;
  if (!read_own_image(image)) return ended(kDamaged, "The installer cannot read itself.");
  const auto program = qx::installer::CarriedProgram(image);
  if (!program) return ended(kDamaged, "The installer is damaged.");
  const auto data = qx::local_app_data();
  if (!data) return ended(kNoDataFolder, "Cannot locate the local data folder.");
  if (auto installed = qx::installer::InstallDesktop(*program, *data); !installed)
    return ended(installed.error() == qx::installer::kInstallBusy ? kBusy : kFailed,
                 installed.error());
  return kInstalled;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (...) {
    return ended(kFailed, qx::installer::kCannotInstall);
  }
}
