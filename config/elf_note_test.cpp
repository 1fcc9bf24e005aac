// The shipped executable carries its identity in the `.note.quillmar` ELF note.
#include <elf.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::map<std::string, std::string> identity_of(const std::string& path) {
  // One read of the whole file: a character iterator takes minutes on a sanitised build.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string image(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(image.data(), static_cast<std::streamsize>(image.size()));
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

const std::string kExecutable = std::string(QX_BINARY_DIR) + "/src/QuillmarSchoolDesktop";

// What `readelf -n` prints for the executable, standard error included.
std::string readelf_notes() {
  std::string output;
  const std::string command = std::string(QX_READELF) + " -n '" + kExecutable + "' 2>&1";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    pclose(pipe);
  }
  return output;
}

// The description bytes readelf shows for the note owned by "Quillmar", as text.
std::string readelf_description(const std::string& notes) {
  const auto owner = notes.find("\n  Quillmar ");
  if (owner == std::string::npos) return {};
  const auto data = notes.find("description data:", owner);
  if (data == std::string::npos) return {};
  std::istringstream bytes(notes.substr(data + 17, notes.find('\n', data) - data - 17));
  std::string text;
  for (unsigned byte = 0; bytes >> std::hex >> byte;) text.push_back(static_cast<char>(byte));
  return text;
}

// Other tools read the note through its section header, which must declare an alignment
// a note reader accepts.
TEST(IdentityNote, ReadelfReadsTheNoteWithoutComplaint) {
  const std::string notes = readelf_notes();
  ASSERT_NE(notes.find(".note.quillmar"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("Warning"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("orrupt"), std::string::npos) << notes;
  const std::string description = readelf_description(notes);
  for (const char* pair :
       {"CompanyName=Quillmar Bytes Technologies", "FileDescription=Quillmar School Desktop",
        "FileVersion=2.1.8", "ProductName=Quillmar School Desktop", "ProductVersion=2.1.8"})
    EXPECT_NE(description.find(std::string(pair) + '\0'), std::string::npos) << pair << "\n"
                                                                             << notes;
}

TEST(IdentityNote, ExecutableNamesProductAndVersion) {
  auto values = identity_of(kExecutable);
  EXPECT_EQ(values["ProductName"], "Quillmar School Desktop");
  EXPECT_EQ(values["ProductVersion"], "2.1.8");
  EXPECT_EQ(values["FileVersion"], "2.1.8");
  EXPECT_EQ(values["FileDescription"], "Quillmar School Desktop");
  EXPECT_EQ(values["CompanyName"], "Quillmar Bytes Technologies");
}

}  // namespace
