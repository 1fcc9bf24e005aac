// The shipped executable carries its identity in the `.note.quillmar` ELF note.
#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string> identity_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, std::string> values;
  if (image.size() < sizeof(Elf64_Ehdr)) return values;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  const char* names = image.data() + sections[header->e_shstrndx].sh_offset;
  for (int i = 0; i < header->e_shnum; ++i) {
    if (std::string(names + sections[i].sh_name) != ".note.quillmar") continue;
    const char* note = image.data() + sections[i].sh_offset;
    const auto* nh = reinterpret_cast<const Elf64_Nhdr*>(note);
    EXPECT_EQ(std::string(note + sizeof(Elf64_Nhdr)), "Quillmar");
    const char* desc = note + sizeof(Elf64_Nhdr) + ((nh->n_namesz + 3) & ~3u);
    for (const char* p = desc; p < desc + nh->n_descsz && *p; p += std::strlen(p) + 1) {
      std::string pair(p);
      values[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    }
  }
  return values;
}

TEST(IdentityNote, ExecutableNamesProductAndVersion) {
  auto values = identity_of(std::string(QX_BINARY_DIR) + "/src/QuillmarSchoolDesktop");
  EXPECT_EQ(values["ProductName"], "Quillmar School Desktop");
  EXPECT_EQ(values["ProductVersion"], "2.1.8");
  EXPECT_EQ(values["FileVersion"], "2.1.8");
  EXPECT_EQ(values["FileDescription"], "Quillmar School Desktop");
  EXPECT_EQ(values["CompanyName"], "Quillmar Bytes Technologies");
}

}  // namespace
