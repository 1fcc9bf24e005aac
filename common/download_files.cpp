/*
 * Turns a suggested name into one that fits in a folder, creates an exclusive temporary file, and
 * later moves it to a free name. The caller runs create_temp first, fills the file by the name it
 * returns, then passes that name to place with the wanted one. place tries numbered_name for 0, 1,
 * 2 and so on and lets the kernel decide whether a name is free, so there is no gap between a
 * check and the move.
 */
#include "common/download_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "common/random_id.h"

namespace qx::downloads {
namespace {

constexpr std::size_t kNameMax = 255;
constexpr int kMaxChoices = 1000;
constexpr char kFallbackName[] = "download";

// Cuts `text` to at most `size` bytes without splitting a UTF-8 sequence.
std::string_view cut(std::string_view text, std::size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

}  // namespace

std::string plain_name(std::string_view suggested) {
  const auto slash = suggested.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  // A zero byte would end the name early in the C calls, so such a name counts as unusable.
  if (name.find('\0') != std::string_view::npos) name = {};
  if (name.empty() || name == "." || name == "..") return kFallbackName;
  return numbered_name(name, 0);
}

std::string numbered_name(std::string_view name, int n) {
  const std::string suffix = n == 0 ? std::string() : " (" + std::to_string(n) + ")";
  // A leading dot starts a hidden name, not an extension.
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  std::string_view stem = has_extension ? name.substr(0, dot) : name;
  std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  // With >= there is room for at least one byte of the stem: a 251-byte extension plus " (1)"
  // already fills 255.
  if (extension.size() + suffix.size() >= kNameMax) {
    // An absurd extension is shortened like any other text.
    stem = cut(name, kNameMax - suffix.size());
    extension = {};
  }
  return std::string(cut(stem, kNameMax - suffix.size() - extension.size())) + suffix +
         std::string(extension);
}

files::FileResult<std::string> create_temp(int folder) {
  auto id = random_id();
  if (!id) return files::FileError{files::Failure::kIo, EIO};
  const std::string name = "." + *id + ".part";
  // O_EXCL makes an existing name fail, a dangling link included; the mode 0666 is narrowed by the
  // umask.
  const int fd =
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return files::FileError{files::Failure::kIo, errno};
  ::close(fd);
  return name;
}

files::FileResult<std::string> place(int folder, std::string_view temp, std::string_view name) {
  const std::string from(temp);
  if (!files::is_plain_name(from)) return files::FileError{files::Failure::kIo, EINVAL};
  // A taken name (EEXIST) leads to the next number, up to 999; other failures end the search with
  // the temporary file still under its own name.
  for (int n = 0; n < kMaxChoices; ++n) {
    const std::string to = numbered_name(name, n);
    if (!files::is_plain_name(to)) return files::FileError{files::Failure::kIo, EINVAL};
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return files::FileError{files::Failure::kIo, errno};
    // A file system without the no-replace rename: a new link fails the same way.
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) == 0) {
      ::unlinkat(folder, from.c_str(), 0);
      return to;
    }
    if (errno != EEXIST) return files::FileError{files::Failure::kIo, errno};
  }
  return files::FileError{files::Failure::kIo, EEXIST};
}

}  // namespace qx::downloads
