/*
 * Extracts key=value pairs from the identity notes of a 64-bit little-endian ELF file.
 * ReadIdentityNote checks the header, loads the section table, and passes each note section of
 * acceptable size to read_notes, which hands the matching descriptions to read_pairs. All sections
 * feed one map. A file of another kind or a truncated one is no error but yields fewer pairs or
 * none; only a failed read is reported.
 */
#include "helper/updates/installer_identity.h"
#include "common/system_error.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace qx::helper {
namespace {

// These two limits are checked before memory is reserved, because the counts and sizes come from
// the file itself.
constexpr std::size_t kMaxSections = 4096;
constexpr std::size_t kMaxNoteSection = 65536;
constexpr std::uint32_t kIdentityType = 1;
constexpr std::string_view kNoteName = "Quillmar";

// Reads exactly `size` bytes at `offset`; false when the file is shorter.
Result<bool> read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    // pread leaves the descriptor's own position alone, and a short read continues where it
    // stopped.
    const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void read_pairs(std::string_view desc, std::map<std::string, std::string>& out) {
  while (!desc.empty()) {
    // The bytes a=1, NUL, b=x=y give a → 1 and b → x=y: only the first equals sign splits. An
    // entry without one is skipped, and emplace keeps the first value of a repeated key.
    const auto end = desc.find('\0');
    const std::string_view pair = desc.substr(0, end);
    if (const auto eq = pair.find('='); eq != std::string_view::npos)
      out.emplace(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    if (end == std::string_view::npos) break;
    desc.remove_prefix(end + 1);
  }
}

// The identity notes of one SHT_NOTE section's bytes.
void read_notes(std::string_view section, std::map<std::string, std::string>& out) {
  // Name and description are each padded to four bytes: a name of 9 bytes takes up 12.
  auto align4 = [](std::size_t n) { return (n + 3) / 4 * 4; };
  while (section.size() >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr header;
    // Copied out because the bytes need not be aligned for the header type.
    std::memcpy(&header, section.data(), sizeof header);
    section.remove_prefix(sizeof header);
    const std::size_t name_size = align4(header.n_namesz);
    const std::size_t desc_size = align4(header.n_descsz);
    // The name is checked first, so the subtraction cannot wrap. A note that runs past the section
    // ends the walk, and pairs found earlier stay.
    if (name_size > section.size() || desc_size > section.size() - name_size) return;
    std::string_view name = section.substr(0, header.n_namesz);
    // The stored name normally counts its terminating NUL, which the constant lacks.
    if (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    if (name == kNoteName && header.n_type == kIdentityType)
      read_pairs(section.substr(name_size, header.n_descsz), out);
    section.remove_prefix(name_size + desc_size);
  }
}

}  // namespace

Result<std::map<std::string, std::string>> ReadIdentityNote(int fd) {
  std::map<std::string, std::string> pairs;
  Elf64_Ehdr header{};
  auto got = read_at(fd, &header, sizeof header, 0);
  if (!got) return std::move(got).take_error();
  if (!*got || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum > kMaxSections)
    return pairs;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  got = read_at(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff);
  if (!got) return std::move(got).take_error();
  if (!*got) return pairs;
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type != SHT_NOTE || s.sh_size > kMaxNoteSection) continue;
    std::string bytes(s.sh_size, '\0');
    got = read_at(fd, bytes.data(), bytes.size(), s.sh_offset);
    if (!got) return std::move(got).take_error();
    // A section cut off by the end of the file is skipped, and later ones are still read.
    if (*got) read_notes(bytes, pairs);
  }
  return pairs;
}

}  // namespace qx::helper
