// Every file the desktop and the helper read, with something other than a plain file in its
// place: a FIFO, a folder, a socket, a link, a device node and a sparse file over the reader's
// limit. Each must be refused with the reader's own sentence within a second, leave no thread
// behind, and the next command with a proper file (or none) must be answered as usual.
// Readers reached only through a whole helper run are driven as the program.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/desktop_preferences.h"
#include "common/random_id.h"
#include "common/registry.h"
#include "common/sha256.h"
#include "common/user_dirs.h"
#include "helper/distribution/distribution.h"
#include "helper/legacy/legacy_config.h"
#include "helper/legacy/legacy_inspect.h"
#include "helper/recovery/backup_file.h"
#include "helper/recovery/trial_markers.h"
#include "helper/runtime_paths.h"
#include "helper/slots/extract.h"
#include "helper/slots/file_digest.h"
#include "helper/slots/runtime_cleanup.h"
#include "helper/slots/slot_check.h"
#include "helper/updates/update_options.h"
#include "src/desktop_session/account_record.h"
#include "src/desktop_session/account_store.h"
#include "src/private_runtime/helper_staging.h"
#include "testing/helper_run.h"
#include "testing/odd_files.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::OddFile;

constexpr char kOk[] = "ok";
const std::string kPin(64, 'a');
// The desktop's own sentences for its protected files.
constexpr char kCannotReadAccountData[] = "Cannot read protected account data.";
constexpr char kLinkedAccountStorage[] = "Linked account storage requires recovery.";

void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

template <class T>
std::string outcome(const Result<T>& r) {
  return r ? kOk : r.error();
}

// The system's sentence for each kind, as the helper words a failing call; a link has the
// reader's own sentence.
std::map<OddFile, std::string> system_sentences(const std::string& linked,
                                                const std::string& too_large = "File too large.") {
  return {{OddFile::kFifo, "Invalid argument."},
          {OddFile::kFolder, "Is a directory."},
          {OddFile::kSocket, "No such device or address."},
          {OddFile::kLink, linked},
          {OddFile::kDevice, "Invalid argument."},
          {OddFile::kOversize, too_large}};
}
std::map<OddFile, std::string> one_sentence(const std::string& sentence,
                                            const std::map<OddFile, std::string>& except = {}) {
  std::map<OddFile, std::string> out;
  for (OddFile kind : testing::kOddFiles) out[kind] = sentence;
  for (const auto& [kind, text] : except) out[kind] = text;
  return out;
}

// One reader: where its file lies below the case's folder, how the program reads it, and
// what it answers for each odd file and for the next command.
struct Reader {
  const char* name;
  std::function<fs::path(const fs::path& base)> prepare;  // makes the surroundings
  std::optional<std::uint64_t> limit;                     // none: no size limit to pass
  std::function<std::string(const fs::path& base)> read;  // kOk or the sentence
  std::map<OddFile, std::string> refused;
  std::function<void(const fs::path& file)> restore;  // the next command's file (or none)
  std::string next;
  bool program = false;  // a whole helper run: its start-up counts on top of the second
};

const std::vector<unsigned char>& helper_image() {
  static const std::vector<unsigned char> image = [] {
    const std::string text = "#!/bin/sh\nexit 0\n";
    return std::vector<unsigned char>(text.begin(), text.end());
  }();
  return image;
}

helper::Distribution local_distribution(const fs::path& base) {
  return helper::Distribution::create(base / "root", (base / "bundle").string(), "stable", kPin,
                                      std::make_shared<helper::StopSignal>())
      .value();
}

// The helper program in `mode` against a local bundle: the detail of its "Attention
// required" line, or kOk when it ends with exit code 0.
std::string run_helper(const fs::path& base, const std::string& mode) {
  testing::HelperRun run(
      QX_HELPER_EXE, {(base / "root").string(), "stable", kPin, (base / "bundle").string(), mode},
      {}, {"QX_DESKTOP_VERSION=2.1.8"});
  std::string detail;
  for (const auto& line : run.all_lines()) {
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_object() && json.value("stage", "") == "Attention required")
      detail = json.value("detail", "");
  }
  const int code = run.wait();
  if (code == 0 && detail.empty()) return kOk;
  return detail.empty() ? "exit " + std::to_string(code) : detail;
}

std::vector<Reader> readers() {
  using helper::kLinkedPath;
  const auto remove = [](const fs::path& file) { fs::remove_all(file); };
  return {
      // ---- The desktop
      {"Preferences",
       [](const fs::path& base) {
         fs::create_directories(base / "Desktop");
         return base / "Desktop" / kPreferencesFileName;
       },
       kPreferencesLimit,
       [](const fs::path& base) {
         // Refused preferences read as none: the defaults apply.
         return read_preferences_file(base / "Desktop") ? kOk : "defaults";
       },
       one_sentence("defaults"),
       [](const fs::path& file) { write(file, R"({"tray":true,"notifications":false})"); }, kOk},
      {"AccountIndex",
       [](const fs::path& base) {
         fs::create_directories(base / "store");
         fs::permissions(base / "store", fs::perms::owner_all);
         return base / "store" / std::string(kAccountIndexFile);
       },
       64u << 20, [](const fs::path& base) { return outcome(load_account_index(base / "store")); },
       one_sentence(kCannotReadAccountData, {{OddFile::kLink, kLinkedAccountStorage}}), remove,
       kOk},
      {"TokenFile",
       [](const fs::path& base) {
         fs::create_directories(base / "store");
         fs::permissions(base / "store", fs::perms::owner_all);
         return base / "store" / "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
       },
       64u << 20,
       [](const fs::path& base) {
         Account account;
         account.secret_ref = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
         return outcome(read_saved_session(base / "store", account));
       },
       one_sentence(kCannotReadAccountData, {{OddFile::kLink, kLinkedAccountStorage}}), remove,
       "Sign in online again."},
      {"HelperFile",
       [](const fs::path& base) {
         const fs::path folder =
             base / "root/Desktop/helpers" / sha256_hex(HelperImage(helper_image()));
         fs::create_directories(folder);
         return folder / kHelperFileName;
       },
       helper_image().size(),
       [](const fs::path& base) {
         return outcome(install_runtime_helper(base / "root", HelperImage(helper_image())));
       },
       one_sentence(kCannotVerifyHelper, {{OddFile::kLink, kHelperIntegrityFailed},
                                          {OddFile::kOversize, kHelperIntegrityFailed}}),
       remove, kOk},
      {"MachinePolicy",
       [](const fs::path& base) {
         fs::create_directories(base / "registry/Policies");
         return base / "registry/Policies/Quillmar.json";
       },
       1u << 20,
       [](const fs::path& base) {
         switch (read_registry_key(base / "registry", "Policies\\Quillmar").kind) {
           case KeyReading::Kind::kValues:
             return std::string(kOk);
           case KeyReading::Kind::kAbsent:
             return std::string("absent");
           default:
             return std::string("unreadable");
         }
       },
       // The administrator's tree: links are followed, and this one leads to a FIFO.
       one_sentence("unreadable"), [](const fs::path& file) { write(file, "{}"); }, kOk},
      {"UserFolders",
       [](const fs::path& base) {
         fs::create_directories(base / "home/.config");
         return base / "home/.config/user-dirs.dirs";
       },
       1u << 20,
       [](const fs::path& base) {
         // Unreadable, the file counts as absent: the usual folder.
         auto folder = downloads_folder();
         if (!folder) return std::string("none");
         return fs::relative(*folder, base / "home").string();
       },
       one_sentence("Downloads"),
       [](const fs::path& file) { write(file, "XDG_DOWNLOAD_DIR=\"$HOME/Elsewhere\"\n"); },
       "Elsewhere"},
      // ---- The helper
      {"TrialMarker",
       [](const fs::path& base) {
         fs::create_directories(base / "root/Configuration");
         return base / "root/Configuration/provisional-workspace";
       },
       4096,
       [](const fs::path& base) {
         return outcome(helper::read_marker(base / "root/Configuration/provisional-workspace"));
       },
       system_sentences(kLinkedPath), remove, kOk},
      {"UpdatePreferences",
       [](const fs::path& base) {
         fs::create_directories(base / "root/Updates/stable");
         return base / "root/Updates/stable/preferences.json";
       },
       65536,
       [](const fs::path& base) {
         return outcome(helper::Options(base / "root/Updates/stable/preferences.json"));
       },
       system_sentences(kLinkedPath, "The update preferences are not valid."),
       [](const fs::path& file) { write(file, "{}"); }, kOk},
      {"Receipt",
       [](const fs::path& base) {
         fs::create_directories(base / "root/Downloads/stable");
         return base / "root/Downloads/stable/catalog.accepted";
       },
       helper::kReceiptLimit,
       [](const fs::path& base) {
         return outcome(
             local_distribution(base).ReadReceipt(base / "root/Downloads/stable/catalog.accepted"));
       },
       one_sentence(helper::kInvalidReceipt, {{OddFile::kLink, kLinkedPath}}),
       [](const fs::path& file) { write(file, "[]"); }, kOk},
      {"BundleCatalog",
       [](const fs::path& base) {
         write(base / "bundle/manifest.p7s", "signature");
         return base / "bundle/manifest.json";
       },
       helper::kManifestLimit,
       [](const fs::path& base) { return outcome(local_distribution(base).FetchReceipt()); },
       system_sentences(kLinkedPath, helper::kManifestTooLarge),
       [](const fs::path& file) { write(file, "{}"); }, kOk},
      {"CachedArchive",
       [](const fs::path& base) {
         fs::create_directories(base / "root/Downloads/stable");
         return base / "root/Downloads/stable" / (std::string(64, 'A') + ".zip");
       },
       std::nullopt,
       [](const fs::path& base) {
         helper::StopSignal stop;
         return outcome(helper::Digest(
             base / "root/Downloads/stable" / (std::string(64, 'A') + ".zip"), stop));
       },
       system_sentences(kLinkedPath), [](const fs::path& file) { write(file, "x"); }, kOk},
      {"ComponentArchive",
       [](const fs::path& base) {
         fs::create_directories(base / "root/Updates/stable");
         fs::create_directories(base / "preparing");
         return base / "root/Updates/stable/component.zip";
       },
       std::nullopt,
       [](const fs::path& base) {
         helper::StopSignal stop;
         helper::Package component;
         component.files.emplace();
         return outcome(helper::extract_component(base / "root/Updates/stable/component.zip",
                                                  component, base / "preparing", stop));
       },
       system_sentences(kLinkedPath), [](const fs::path& file) { write(file, "x"); },
       "The component archive could not be read: Not a zip archive."},
      {"SlotFile",
       [](const fs::path& base) {
         fs::create_directories(base / "slot");
         return base / "slot/data.bin";
       },
       3,
       [](const fs::path& base) {
         helper::StopSignal stop;
         helper::Package component;
         component.files.emplace();
         component.files->push_back({"data.bin", 3, helper::sha256_hex("abc")});
         auto valid = helper::ValidSlot(base / "slot", component, stop);
         if (!valid) return valid.error();
         return std::string(*valid ? kOk : "not valid");
       },
       one_sentence("not valid", {{OddFile::kLink, kLinkedPath}}),
       [](const fs::path& file) { write(file, "abc"); }, kOk},
      {"SchoolBackup", [](const fs::path& base) { return base / "school.qxbackup"; }, std::nullopt,
       [](const fs::path& base) {
         return outcome(helper::read_backup_identifier(base / "school.qxbackup"));
       },
       one_sentence(helper::kUnrecognisedBackup, {{OddFile::kLink, kLinkedPath}}),
       [](const fs::path& file) { write(file, "QXLOCAL1" + std::string(16, '\x01')); }, kOk},
      {"EarlierInstallationEnv",
       [](const fs::path& base) {
         const auto machine = helper::LegacyMachine::planted(base / "machine");
         const fs::path data = machine.program_data / "Quillmar Bytes" / "ZOLT Zuvi";
         fs::create_directories(data / "runtime/backend/private");
         return data / "runtime/backend/.env";
       },
       helper::kMaxConfigBytes,
       [](const fs::path& base) {
         auto review = helper::Inspect(helper::LegacyMachine::planted(base / "machine"));
         if (!review) return review.error();
         std::string issues;
         for (const auto& issue : review->issues) issues += (issues.empty() ? "" : " ") + issue;
         return issues.empty() ? std::string(kOk) : issues;
       },
       one_sentence(helper::kIssueConfiguration, {{OddFile::kLink, kLinkedPath}}),
       [](const fs::path& file) { write(file, "EDGE_SCHOOL_ID=42\nDB_NAME=school\n"); }, kOk},
      // ---- Whole helper runs: `clean` reads the accepted catalog and the trial markers while
      // it holds both locks.
      {"CleanAcceptedCatalog",
       [](const fs::path& base) {
         fs::create_directories(base / "root/Downloads/stable");
         fs::create_directories(base / "bundle");
         return base / "root/Downloads/stable/catalog.accepted";
       },
       helper::kReceiptLimit, [](const fs::path& base) { return run_helper(base, "clean"); },
       one_sentence(helper::kInvalidReceipt, {{OddFile::kLink, kLinkedPath}}), remove, kOk, true},
      {"CleanTrialMarker",
       [](const fs::path& base) {
         write(base / "root/Configuration/provisional-workspace",
               "0123456789abcdef0123456789abcdef");
         fs::create_directories(base / "bundle");
         return base / "root/Configuration/removed-trial";
       },
       64, [](const fs::path& base) { return run_helper(base, "clean"); },
       // An unreadable marker, linked ones too, is not a removed trial: the workspace counts
       // as retained.
       one_sentence(helper::kRetainedWorkspace),
       [](const fs::path& file) { write(file, "0123456789abcdef0123456789abcdef"); }, kOk, true},
  };
}

std::size_t thread_count() {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

// How long a bare helper run takes on this machine, measured once: a sanitised build on a
// loaded machine needs seconds just to load its libraries.
std::chrono::steady_clock::duration helper_start_cost() {
  static const auto cost = [] {
    const auto started = std::chrono::steady_clock::now();
    testing::HelperRun run(QX_HELPER_EXE, {"no-such-mode"});
    run.all_lines();
    run.wait();
    return std::chrono::steady_clock::now() - started;
  }();
  return cost;
}

class OddFiles : public ::testing::TestWithParam<std::tuple<std::size_t, OddFile>> {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("qx-odd-" + random_guid_hex().value());
    fs::create_directories(base_);
    // The desktop's user folders are looked up from the environment.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"})
      if (const char* value = std::getenv(name)) saved_[name] = value;
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      if (saved_.count(name))
        ::setenv(name, saved_[name].c_str(), 1);
      else
        ::unsetenv(name);
    }
    fs::remove_all(base_);
  }

  // Runs the reader on a thread of its own: its answer, or nothing when it was still
  // waiting after `limit` (the FIFO is then opened for writing, so that the thread ends).
  std::optional<std::string> read_within(const Reader& reader, const fs::path& file,
                                         std::chrono::steady_clock::duration limit) {
    auto answer = std::async(std::launch::async, [&] { return reader.read(base_); });
    if (answer.wait_for(limit) == std::future_status::ready) return answer.get();
    testing::release_fifo(file);
    answer.wait();
    return std::nullopt;
  }

  fs::path base_;
  std::map<std::string, std::string> saved_;
};

TEST_P(OddFiles, AreRefusedWithTheReadersSentenceAtOnce) {
  const auto [index, kind] = GetParam();
  const Reader reader = readers().at(index);
  if (kind == OddFile::kOversize && !reader.limit)
    GTEST_SKIP() << reader.name << " has no size limit of its own";
  const fs::path file = reader.prepare(base_);
  const std::string planted = testing::plant_odd_file(file, kind, reader.limit.value_or(0));
  if (!planted.empty()) GTEST_SKIP() << planted;

  const auto limit = reader.program ? 1s + 2 * helper_start_cost() : 1s;
  const std::size_t threads = thread_count();
  const auto refused = read_within(reader, file, limit);
  ASSERT_TRUE(refused) << reader.name << " still reading a " << testing::odd_file_name(kind)
                       << " after the time limit";
  EXPECT_EQ(*refused, reader.refused.at(kind));
  // No thread left behind: the reading thread has ended, and nothing else was started.
  for (auto until = std::chrono::steady_clock::now() + 1s;
       thread_count() > threads && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(thread_count(), threads);

  // The next command, with a proper file (or none), is served as usual.
  std::error_code ec;
  fs::remove_all(file, ec);
  fs::remove_all(file.native() + ".link-target", ec);
  reader.restore(file);
  const auto next = read_within(reader, file, limit);
  ASSERT_TRUE(next) << reader.name << ": the next command was not answered";
  EXPECT_EQ(*next, reader.next);
}

INSTANTIATE_TEST_SUITE_P(EveryReader, OddFiles,
                         ::testing::Combine(::testing::Range<std::size_t>(0, readers().size()),
                                            ::testing::ValuesIn(testing::kOddFiles)),
                         [](const auto& info) {
                           return std::string(readers().at(std::get<0>(info.param)).name) +
                                  testing::odd_file_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace qx
