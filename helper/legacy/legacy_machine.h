// Where the predecessor product would be found on this computer: the registry root and the
// machine-wide folders, fixed when the program is built. Tests plant an installation under
// roots of their own.
#pragma once

#include <filesystem>

#include "config/build_settings.h"

namespace qx::helper {

struct LegacyMachine {
  std::filesystem::path registry_root = build::kRegistryRoot;
  std::filesystem::path program_data = build::kProgramDataDir;
  std::filesystem::path program_files = build::kProgramFilesDir;
  std::filesystem::path program_files_x86 = build::kProgramFilesX86Dir;

  // The layout a test plants below one folder: registry/, ProgramData/, Program Files/ and
  // Program Files (x86)/.
  static LegacyMachine planted(const std::filesystem::path& root) {
    return {root / "registry", root / "ProgramData", root / "Program Files",
            root / "Program Files (x86)"};
  }
};

}  // namespace qx::helper
