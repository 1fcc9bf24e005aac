/*
 * Builds feed folders for tests and plays the server that offers them, leaving most of the work to
 * two Python scripts run as child processes. run_feed_builder is the shared gateway: signing,
 * whole feeds, signer pins and raw ZIPs go through it, and a failed script becomes an exception.
 * TestFeedFolder keeps the catalog in memory beside the manifest and signature on disk, and
 * publish changes them together. FeedServer starts its own script, learns its ports from the first
 * output line, then steers it over a separate control port. The ELF helpers produce programs with
 * an identity note, whose bytes can be published as a desktop release.
 */
#include "testing/test_feed.h"

#include <unistd.h>

#include <cctype>
#include "common/sha256.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "common/base64.h"
#include "common/http_client.h"

namespace qx::testing {
namespace {

namespace fs = std::filesystem;

std::string builder() {
  return std::string(QX_SOURCE_DIR) + "/testing/feed_builder.py";
}

// A file that cannot be opened reads as an empty string, which with_identity relies on to notice a
// missing result.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

fs::path feed_signers_dir() {
  return fs::path(QX_BINARY_DIR) / "testing" / "feed-signers";
}

// The builder runs once per process and its answer is kept. The lock is held during that run, so
// concurrent first callers wait for it. If the run throws, pins stays null and the next call tries
// again.
std::string feed_signer_pin(const std::string& name) {
  static std::mutex lock;
  static nlohmann::json pins;
  std::lock_guard guard(lock);
  if (pins.is_null())
    pins = nlohmann::json::parse(run_feed_builder({"signers", feed_signers_dir()}));
  return pins.at(name).get<std::string>();
}

std::string run_feed_builder(const std::vector<std::string>& args) {
  ChildProcess child(builder(), args);
  // Output is drained before the wait, because a child blocked on a full pipe would never exit.
  std::string out;
  while (auto line = child.read_line(std::chrono::seconds(120))) out += *line + "\n";
  const auto code = child.wait(std::chrono::seconds(120));
  if (!code || *code != 0) throw std::runtime_error("feed_builder.py failed: " + args.at(0));
  return out;
}

// A leading "+" is taken off before the name is joined to the signers' folder and put back in
// front of the whole path. An absolute name replaces that folder, as path joining does, so a
// signer kept elsewhere can be used.
void TestFeedFolder::publish(const nlohmann::ordered_json& next,
                             const std::vector<std::string>& signers) {
  catalog = next;
  {
    // The inner scope closes the file, so the builder signs the complete manifest.
    std::ofstream out(dir / "manifest.json", std::ios::binary | std::ios::trunc);
    out << catalog.dump(1);
  }
  std::vector<std::string> args{"sign", dir / "manifest.json", dir / "manifest.p7s"};
  for (const auto& s : signers)
    args.push_back(s.starts_with("+") ? "+" + (feed_signers_dir() / s.substr(1)).string()
                                      : (feed_signers_dir() / s).string());
  run_feed_builder(args);
}

// Encodes the exact bytes on disk rather than the catalog in memory, manifest first and signature
// second, as a compact JSON array.
std::string TestFeedFolder::receipt() const {
  const auto bytes = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                                          s.size());
  };
  const std::string json = read_all(dir / "manifest.json");
  const std::string p7s = read_all(dir / "manifest.p7s");
  return nlohmann::json::array({base64_encode(bytes(json)), base64_encode(bytes(p7s))}).dump();
}

// Returns a copy of the first match, so editing it leaves the catalog as it was.
nlohmann::ordered_json TestFeedFolder::component(const std::string& name) const {
  for (const auto& c : catalog.at("components"))
    if (c.at("name") == name) return c;
  throw std::runtime_error("no component " + name);
}

TestFeedFolder build_test_feed(const fs::path& dir, bool real_postgres,
                               const std::string& channel) {
  std::vector<std::string> args{
      "feed",      dir,     feed_signers_dir(),  "--postgres",   real_postgres ? "real" : "small",
      "--channel", channel, "--backend-program", QX_TEST_BACKEND};
  if (real_postgres) {
    args.push_back("--cache");
    args.push_back(fs::path(QX_BINARY_DIR) / "testing" / "postgres-component");
  }
  const auto summary = nlohmann::ordered_json::parse(run_feed_builder(args));
  TestFeedFolder folder;
  folder.dir = dir;
  // Read back from disk with key order preserved, so the catalog in memory matches what was
  // signed.
  folder.catalog = nlohmann::ordered_json::parse(read_all(dir / "manifest.json"));
  (void)summary;
  return folder;
}

// Lays the file out as a 64-byte header, the note, the section names, the padding and then three
// section headers. Offsets are computed first because the header must already state where the
// section table starts.
std::string identity_elf(const std::string& product, const std::string& version,
                         std::size_t padding) {
  const std::string desc = "ProductName=" + product + std::string(1, '\0') +
                           "ProductVersion=" + version + std::string(1, '\0');
  // Note fields are padded to four bytes, while the sizes in the note header count the unpadded
  // bytes: the 9-byte name, with its final NUL, takes up 12.
  auto pad4 = [](std::string s) {
    s.resize((s.size() + 3) / 4 * 4, '\0');
    return s;
  };
  std::string note;
  auto put32 = [](std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto put64 = [](std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto put16 = [](std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  put32(note, 9);
  put32(note, static_cast<std::uint32_t>(desc.size()));
  put32(note, 1);
  note += pad4(std::string("Quillmar", 9));
  note += pad4(desc);
  const std::string names = std::string("\0.note.quillmar\0.shstrtab\0", 26);
  const std::uint64_t note_offset = 64;
  const std::uint64_t names_offset = note_offset + note.size();
  // Rounded up to a multiple of 8. With product "A" and version "1" the note is 56 bytes, the
  // names start at 120 and end at 146, and the table starts at 152.
  const std::uint64_t sections_offset = (names_offset + names.size() + padding + 7) / 8 * 8;
  std::string elf;
  elf += std::string(
      "\x7f"
      "ELF",
      4);
  elf += std::string{2, 1, 1, 0};  // 64-bit, little-endian, version 1, System V
  elf += std::string(8, '\0');
  put16(elf, 2);   // executable
  put16(elf, 62);  // x86-64
  put32(elf, 1);
  put64(elf, 0);  // entry
  put64(elf, 0);  // program headers
  put64(elf, sections_offset);
  put32(elf, 0);
  put16(elf, 64);  // header size
  put16(elf, 56);
  put16(elf, 0);
  put16(elf, 64);  // section header size
  put16(elf, 3);   // null, note, names
  put16(elf, 2);   // names section index
  elf += note + names + std::string(padding, '\x5a');
  elf.resize(sections_offset, '\0');
  // Each call must append exactly 64 bytes, the entry size given in the header.
  auto section = [&](std::uint32_t name, std::uint32_t type, std::uint64_t offset,
                     std::uint64_t size, std::uint64_t align) {
    put32(elf, name);
    put32(elf, type);
    put64(elf, type == 7 ? 2 : 0);  // note: allocated
    put64(elf, 0);
    put64(elf, offset);
    put64(elf, size);
    put32(elf, 0);
    put32(elf, 0);
    put64(elf, align);
    put64(elf, 0);
  };
  // The order fixes the indexes: the names section must be number 2, as the header says. The first
  // arguments 1 and 16 are the offsets of the two names within the names string.
  section(0, 0, 0, 0, 0);
  section(1, 7, note_offset, note.size(), 4);
  section(16, 3, names_offset, names.size(), 1);
  return elf;
}

std::string with_identity(const fs::path& program, const std::string& version) {
  const std::string desc = "ProductName=Quillmar School Desktop" + std::string(1, '\0') +
                           "ProductVersion=" + version + std::string(1, '\0');
  auto pad4 = [](std::string s) {
    s.resize((s.size() + 3) / 4 * 4, '\0');
    return s;
  };
  std::string note;
  for (std::uint32_t v : {9u, static_cast<std::uint32_t>(desc.size()), 1u})
    for (int i = 0; i < 4; ++i) note.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  note += pad4(std::string("Quillmar", 9)) + pad4(desc);
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path work =
      fs::temp_directory_path() /
      ("qx-identity-" + sha256_hex(program.string() + version) + "-" + std::to_string(::getpid()));
  fs::create_directories(work);
  {
    std::ofstream out(work / "note", std::ios::binary | std::ios::trunc);
    out << note;
  }
  ChildProcess objcopy("/usr/bin/objcopy",
                       {"--remove-section", ".note.quillmar", "--add-section",
                        ".note.quillmar=" + (work / "note").string(), "--set-section-flags",
                        ".note.quillmar=readonly", program.string(), (work / "out").string()});
  const auto code = objcopy.wait(std::chrono::seconds(120));
  std::string bytes = read_all(work / "out");
  fs::remove_all(work);
  // A wait that gave no exit code also compares unequal to 0, so it throws too. The work folder is
  // already gone by then.
  if (code != 0 || bytes.empty()) throw std::runtime_error("objcopy could not rewrite the note");
  return bytes;
}

void publish_desktop_release(TestFeedFolder& feed, const std::string& version,
                             const std::string& installer, const std::string& signer) {
  // The same upper-case digest goes into the file name and the catalog, so the two must be changed
  // together. The installer is written before the manifest that names it is published.
  std::string digest = qx::sha256_hex(installer);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  {
    std::ofstream out(feed.dir / ("desktop-" + digest), std::ios::binary | std::ios::trunc);
    out << installer;
  }
  nlohmann::ordered_json next = feed.catalog;
  next["application"] = {{"version", version},
                         {"bytes", static_cast<std::int64_t>(installer.size())},
                         {"sha256", digest}};
  feed.publish(next, {signer});
}

// The entries travel in a file beside the archive: "a.zip" uses "a.zip.entries.json", which is
// deleted after a successful run.
void write_raw_zip(const nlohmann::json& entries, const fs::path& zip) {
  const fs::path spec = fs::path(zip.native() + ".entries.json");
  {
    std::ofstream out(spec);
    out << entries.dump();
  }
  run_feed_builder({"zip", spec, zip});
  fs::remove(spec);
}

// Without cert_dir, tls_names is ignored.
FeedServer::FeedServer(const fs::path& root, const std::string& cert_dir,
                       const std::vector<std::string>& tls_names, std::uint16_t port,
                       const std::string& prefix) {
  std::vector<std::string> args{"--root", root, "--port", std::to_string(port), "--prefix", prefix};
  if (!cert_dir.empty()) {
    args.insert(args.end(), {"--cert-dir", cert_dir});
    for (const auto& name : tls_names) args.insert(args.end(), {"--name", name});
  }
  child_ =
      std::make_unique<ChildProcess>(std::string(QX_SOURCE_DIR) + "/testing/feed_server.py", args);
  // Waiting for this line means the ports are known before the constructor returns. port() gives
  // the reported port, not the one asked for.
  const auto line = child_->read_line(std::chrono::seconds(30));
  if (!line) throw std::runtime_error("the feed server did not report its ports");
  const auto ports = nlohmann::json::parse(*line);
  port_ = ports.at("port").get<std::uint16_t>();
  control_port_ = ports.at("control_port").get<std::uint16_t>();
  ca_file_ = ports.at("ca_file").get<std::string>();
}

FeedServer::~FeedServer() {
  child_.reset();
}

std::string FeedServer::loopback_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Goes over plain HTTP even when the feed itself uses HTTPS. Any status but 200 throws, so a
// switch that was not accepted cannot go unnoticed.
nlohmann::json FeedServer::control(const std::string& verb, const nlohmann::json& body) {
  http::ClientSettings settings;
  settings.timeout = std::chrono::seconds(10);
  auto client = http::Client::create(settings);
  if (!client) throw std::runtime_error("no HTTP client");
  auto reply = client->post_json(
      "http://127.0.0.1:" + std::to_string(control_port_) + "/control/" + verb, {}, body.dump());
  if (!reply || reply->status != 200)
    throw std::runtime_error("the feed server refused control " + verb);
  return nlohmann::json::parse(reply->body);
}

std::vector<nlohmann::json> FeedServer::requests() {
  return control("requests").at("requests").get<std::vector<nlohmann::json>>();
}

}  // namespace qx::testing
