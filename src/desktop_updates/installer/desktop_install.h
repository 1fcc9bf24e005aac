// Puts a desktop program in place as <data>/Programs/Quillmar School Desktop/
// QuillmarSchoolDesktop: written beside the old copy under a temporary name, flushed, then
// renamed over it, so the folder only ever holds the old or the new program, whole.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace qx::installer {

inline constexpr char kInstallBusy[] =
    "Another installation of Quillmar School Desktop is running.";
inline constexpr char kCannotInstall[] = "Could not install Quillmar School Desktop.";
inline constexpr char kForeignFolder[] =
    "Could not install Quillmar School Desktop. Another account owns its program folder.";
inline constexpr char kInstalledName[] = "QuillmarSchoolDesktop";

// The folder under the local data folder that holds the installed program.
std::filesystem::path ProgramFolder(const std::filesystem::path& data);

// Installs `program` under `data`. Two installations never run at once: the program folder
// itself is locked for the whole installation (kInstallBusy when another holds it). Refuses
// (kForeignFolder) when another account owns "Programs" or the program folder; one of the
// user's own that others could write into is first closed to them.
Status InstallDesktop(std::string_view program, const std::filesystem::path& data);

}  // namespace qx::installer
