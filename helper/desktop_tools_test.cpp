/*
 * Checks the notification texts, the smart-card reader report and the saving of preferences, none
 * of which needs a display. The reader report is driven through a fake service whose answers come
 * from a table of cases, while one test asks the real system service. The saving tests work on
 * real files and links in a temporary folder made afresh for each test.
 */
#include "helper/desktop_tools.h"

#include <gtest/gtest.h>

#include <PCSC/pcsclite.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/random_id.h"
#include "helper/reader_status.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

TEST(DesktopTools, EveryNotificationKindHasItsTextAndNothingElseHasOne) {
  const std::map<std::string, std::string> texts = {
      {"update", "A desktop update is available."},
      {"download", "Verified components are ready."},
      {"prepared", "Your offline workspace is ready."},
      {"attention", "Workspace synchronisation needs attention."},
      {"pending", "Changes are waiting to synchronise."},
      {"expiry", "Reconnect soon to renew offline access."},
      {"approval", "Your device connection was approved."},
      {"backup", "Your recovery backup was verified."},
      {"recovery", "Workspace recovery completed."}};
  for (const auto& [kind, text] : texts) {
    EXPECT_EQ(notification_message(kind), text);
    EXPECT_TRUE(protocol::is_notification_kind(kind)) << "one list for both programs";
  }
  // The match is exact: a capital letter, a trailing space or an empty name finds nothing.
  for (const char* other : {"Update", "UPDATE", "update ", "", "party", "ready"})
    EXPECT_EQ(notification_message(other), std::nullopt) << other;
}

TEST(ReaderStatus, DescribesTheFirstMatchingState) {
  // The combined values fix the order of the checks. 0x0008 | 0x0020 also holds the bit that alone
  // means "Card present", yet the disconnected text wins; 0x0200 | 0x0020 likewise gives "Card
  // unresponsive". Zero and 0x0002 match no check and fall through to the last text.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0x0001, "Reader disconnected"},        {0x0004, "Reader disconnected"},
      {0x0008, "Reader disconnected"},        {0x0008 | 0x0020, "Reader disconnected"},
      {0x0200 | 0x0020, "Card unresponsive"}, {0x0020, "Card present"},
      {0x0020 | 0x0010, "Card present"},      {0x0010, "Ready for a card"},
      {0x0002, "Status unavailable"},         {0, "Status unavailable"}};
  // A failure prints the state in decimal, so 0x0200 | 0x0020 appears as 544.
  for (const auto& [state, text] : cases) EXPECT_EQ(describe_reader_state(state), text) << state;
}

// A smart-card service played by the test: its answers, and whether the context was released.
struct FakeService {
  long establish = SCARD_S_SUCCESS;
  long first_list = SCARD_S_SUCCESS;
  long second_list = SCARD_S_SUCCESS;
  std::string readers;          // NUL-separated, with the final NUL
  std::uint32_t announced = 0;  // the length the first call reports; 0: readers' length
  // By reader name: the code the state call returns and the state bits it reports.
  std::map<std::string, std::pair<long, std::uint32_t>> states;
  int released = 0;

  // The callbacks hold a pointer to this object, so it must stay in place and outlive the service
  // it returns.
  CardService service() {
    CardService s;
    s.establish = [this](std::intptr_t* context) {
      *context = 7;
      return establish;
    };
    s.list_readers = [this](std::intptr_t, char* buffer, std::uint32_t* length) {
      // The list is fetched in two calls: a null buffer asks for the length only, then a second
      // call fills a buffer of that size. Each call has its own result code, so a case can fail
      // either one.
      if (!buffer) {
        *length = announced ? announced : static_cast<std::uint32_t>(readers.size());
        return first_list;
      }
      if (second_list != SCARD_S_SUCCESS) return second_list;
      std::copy(readers.begin(), readers.end(), buffer);
      *length = static_cast<std::uint32_t>(readers.size());
      return SCARD_S_SUCCESS;
    };
    s.reader_state = [this](std::intptr_t, const std::string& name, std::uint32_t* state) {
      // A name missing from the table makes at() throw, so a wrongly split reader list fails the
      // test.
      const auto& [code, value] = states.at(name);
      *state = value;
      return code;
    };
    // Only a release of the context handed out by establish is counted, so passing another value
    // leaves the count at zero.
    s.release = [this](std::intptr_t context) { released += context == 7; };
    return s;
  }
};

TEST(ReaderStatus, AnswersOneLinePerReaderOrOneSentence) {
  using namespace std::string_literals;
  // The expected release count is 1 in each case where establish succeeded, even if a later step
  // fails, and 0 where it did not. The s suffix on the reader lists keeps their embedded NULs;
  // "A\0B\0\0"s holds five characters, while a plain literal would end after the A. In the case
  // that announces 65537, the table has no states, so the length alone must stop the listing. A
  // reader that fails gets its own line and does not stop the next one.
  struct Case {
    const char* why;
    FakeService fake;
    std::string text;
    int released;
  } cases[] = {
      {"no service", {.establish = SCARD_E_NO_SERVICE}, kNoCardService, 0},
      {"no readers", {.first_list = SCARD_E_NO_READERS_AVAILABLE}, kNoReaders, 1},
      {"an empty list", {.readers = "\0"s}, kNoReaders, 1},
      {"the list fails",
       {.first_list = SCARD_E_NO_MEMORY, .readers = "A\0\0"s},
       kReaderListUnavailable,
       1},
      {"a list too long", {.readers = "A\0\0"s, .announced = 65537}, kReaderListUnavailable, 1},
      {"the list changed",
       {.second_list = SCARD_E_INSUFFICIENT_BUFFER, .readers = "A\0\0"s},
       kReaderListChanged,
       1},
      {"two readers",
       {.readers = "ACS ACR122U 00 00\0Identiv uTrust 01 00\0\0"s,
        .states = {{"ACS ACR122U 00 00", {SCARD_S_SUCCESS, SCARD_STATE_EMPTY}},
                   {"Identiv uTrust 01 00",
                    {SCARD_S_SUCCESS, SCARD_STATE_PRESENT | SCARD_STATE_MUTE}}}},
       "ACS ACR122U 00 00 \u2014 Ready for a card\r\nIdentiv uTrust 01 00 \u2014 Card unresponsive",
       1},
      {"a reader that cannot be asked",
       {.readers = "A\0B\0\0"s,
        .states = {{"A", {SCARD_E_TIMEOUT, 0}}, {"B", {SCARD_S_SUCCESS, SCARD_STATE_PRESENT}}}},
       "A \u2014 Reader unavailable. Check again.\r\nB \u2014 Card present",
       1},
  };
  for (auto& c : cases) {
    // The callbacks point into c.fake, so the count checked next is the one this call changed.
    EXPECT_EQ(inspect_readers(c.fake.service()), c.text) << c.why;
    EXPECT_EQ(c.fake.released, c.released) << c.why;
  }
}

TEST(ReaderStatus, WithoutTheSmartCardServiceSaysSo) {
  // This machine runs no pcscd.
  if (fs::exists("/run/pcscd/pcscd.comm")) GTEST_SKIP() << "a smart-card service runs here";
  EXPECT_EQ(inspect_readers(system_card_service()), kNoCardService);
}

// The extra level above the folder gives the tests a place for link targets outside it, and the
// random name keeps parallel runs apart.
class SavePreferences : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("qx-save-" + random_guid_hex().value());
    folder_ = base_ / "Desktop";
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(base_); }
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  static std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
      out.push_back(entry.path().filename().string());
    // Directory order is unspecified; the failed-move test picks an entry by its index and relies
    // on this sort.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path base_, folder_;
};

TEST_F(SavePreferences, ReplacesTheFileWholeAndLeavesNothingElse) {
  EXPECT_EQ(save_preferences(folder_.string(), true, true), std::nullopt);
  EXPECT_EQ(read(folder_ / "preferences.json"), R"({"tray":true,"notifications":true})");
  // The second save goes over an existing file, where the first one had to create it.
  EXPECT_EQ(save_preferences(folder_.string(), false, false), std::nullopt);
  EXPECT_EQ(read(folder_ / "preferences.json"), R"({"tray":false,"notifications":false})");
  EXPECT_EQ(names(folder_), std::vector<std::string>{"preferences.json"});
}

TEST_F(SavePreferences, NeverWritesThroughALink) {
  std::ofstream(base_ / "elsewhere.json") << "keep";
  fs::create_symlink(base_ / "elsewhere.json", folder_ / "preferences.json");
  EXPECT_EQ(save_preferences(folder_.string(), true, true), kSaveRefused);
  EXPECT_EQ(read(base_ / "elsewhere.json"), "keep");
  // Moving a new file over the name would have replaced the link itself while leaving its target
  // unchanged, so the target's content alone would not show a refusal.
  EXPECT_TRUE(fs::is_symlink(folder_ / "preferences.json"));

  fs::create_directories(base_ / "real");
  fs::create_symlink(base_ / "real", base_ / "linked");
  EXPECT_EQ(save_preferences((base_ / "linked").string(), true, true), kSaveRefused);
  // Not even the temporary file may land behind a linked folder.
  EXPECT_TRUE(fs::is_empty(base_ / "real"));
}

TEST_F(SavePreferences, AFailedMoveKeepsTheOldEntryAndItsTemporaryFile) {
  // Something that is not a file stands where the preferences go.
  fs::create_directories(folder_ / "preferences.json" / "inside");
  // A file cannot be moved over a directory, and that error is not among those reported as a
  // refusal.
  EXPECT_EQ(save_preferences(folder_.string(), true, false), kSaveFailed);
  EXPECT_TRUE(fs::exists(folder_ / "preferences.json" / "inside"));
  const auto left = names(folder_);
  // The shorter name sorts first, so left[0] is the directory and left[1] the temporary file.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[1].starts_with("preferences.json.")) << left[1];
  // The prefix has 17 characters and the guid 32 hex digits, which makes 49.
  EXPECT_EQ(left[1].size(), std::string("preferences.json.").size() + 32);
  // The temporary file already holds the complete new choices, so only the move failed.
  EXPECT_EQ(read(folder_ / left[1]), R"({"tray":true,"notifications":false})");
  // A folder that does not exist cannot take the file.
  EXPECT_EQ(save_preferences((base_ / "missing").string(), true, true), kSaveFailed);
}

}  // namespace
}  // namespace qx::helper
