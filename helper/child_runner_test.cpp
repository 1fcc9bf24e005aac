/*
 * Runs the child runner against real programs, largely small /bin/sh scripts, and compares the
 * output, error sentence, exit code and elapsed time. The tables for child_environment and
 * error_identifier need no child; the other tests go through run_child, or through start_child
 * when the child must be watched while it runs. A global test environment sets up the process
 * keeper before the first test and releases it after the last. Time limits in the assertions lie
 * between the run's own time-out and the time the child would take if left alone, so a missed
 * time-out shows up as a failure.
 */
#include "helper/child_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "helper/process_keeper.h"
#include "helper/test_processes.h"

namespace qx::helper {
namespace {

using namespace std::chrono_literals;

// Every child runs under the keeper, set up once while the test process has one thread.
class KeeperEnvironment : public ::testing::Environment {
 public:
  // A fatal failure here makes GoogleTest skip the tests, so none of them starts a child without
  // the keeper.
  void SetUp() override { ASSERT_TRUE(own_children().ok()); }
  void TearDown() override { release_children(); }
};
// The variable exists only so that its initialiser runs before main; GoogleTest takes ownership of
// the pointer, so it must not be deleted here.
const auto* const kKeeper = ::testing::AddGlobalTestEnvironment(new KeeperEnvironment);

// The script travels as a single argument and so falls under check_argument: it may hold no double
// quote, CR or LF. The scripts therefore quote with single quotes and write a line feed as a
// backslash and n for printf to expand.
ChildCommand shell(const std::string& script, std::optional<std::string> input = std::nullopt,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
  return {"/bin/sh", {"-c", script}, "/", std::move(env), std::move(input)};
}

TEST(ChildEnvironment, ScrubsInheritedDatabaseAndServerVariables) {
  struct Case {
    const char* entry;
    bool kept;
  };
  // The pairs mark the edges of the rule. Names match in either case; TRIAL_ needs its underscore,
  // so TRIAL=1 stays; DATABASE_URL is matched whole, so DATABASE_URL_2 stays; and a prefix counts
  // only at the start, so XPG and MY_DJANGO stay.
  const Case cases[] = {
      {"PATH=/usr/bin", true},
      {"HOME=/home/x", true},
      {"PGPASSWORD=secret", false},
      {"pgdata=/x", false},
      {"PgHost=h", false},
      {"PG=1", false},
      {"TRIAL_MODE=1", false},
      {"trial_x=1", false},
      {"TRIAL=1", true},
      {"PYTHONPATH=/x", false},
      {"PythonHome=/x", false},
      {"DJANGO_SETTINGS_MODULE=x", false},
      {"django_debug=1", false},
      {"DATABASE_URL=postgres://", false},
      {"database_url=x", false},
      {"DATABASE_URL_2=x", true},
      {"PERSONAL_CONNECTION={}", false},
      {"XPG=1", true},
      {"MY_DJANGO=1", true},
      {"LANG=C.UTF-8", true},
  };
  std::vector<const char*> inherited;
  for (const auto& c : cases) inherited.push_back(c.entry);
  inherited.push_back(nullptr);
  const auto env = child_environment(inherited.data(), {});
  for (const auto& c : cases) {
    const bool present = std::find(env.begin(), env.end(), c.entry) != env.end();
    EXPECT_EQ(present, c.kept) << c.entry;
  }
  // Given variables are set after the scrubbing: the inherited PGPORT=1 is dropped while the given
  // 5432 gets through, and the given PATH replaces the inherited one instead of standing beside
  // it. The comparison also fixes the order.
  const char* with_path[] = {"PATH=/usr/bin", "PGPORT=1", nullptr};
  EXPECT_EQ(child_environment(with_path, {{"PGPORT", "5432"}, {"PATH", "/opt/bin"}}),
            (std::vector<std::string>{"PGPORT=5432", "PATH=/opt/bin"}));
}

TEST(ChildEnvironment, ReachesTheChildScrubbed) {
  setenv("PGPASSWORD", "inherited-secret", 1);
  setenv("Django_Secret", "s", 1);
  setenv("QX_KEPT_FOR_TEST", "kept", 1);
  auto out = run_child(shell("env | sort"), 10s);
  // The variables go before the first assertion, because a failing ASSERT_TRUE leaves the test at
  // once and would pass them on to later tests in this process.
  unsetenv("PGPASSWORD");
  unsetenv("Django_Secret");
  unsetenv("QX_KEPT_FOR_TEST");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->find("inherited-secret"), std::string::npos);
  EXPECT_EQ(out->find("Django_Secret"), std::string::npos);
  EXPECT_NE(out->find("QX_KEPT_FOR_TEST=kept"), std::string::npos);
  EXPECT_NE(out->find("PATH="), std::string::npos);
  auto given = run_child(shell("printf %s $PGPORT", std::nullopt, {{"PGPORT", "5433"}}), 10s);
  EXPECT_EQ(given.value(), "5433");
}

TEST(ChildArguments, QuotesAndLineBreaksAreRefusedBeforeAnythingStarts) {
  const std::string marker = std::filesystem::temp_directory_path() / "qx-runner-never-created";
  std::filesystem::remove(marker);
  for (const std::string bad : {"a\"b", "line\nbreak", "carriage\rreturn"}) {
    // touch would create the marker even with an odd second name, so its absence afterwards shows
    // that the refusal came before the start.
    auto out = run_child({"/bin/touch", {marker, bad}, "/", {}, std::nullopt}, 10s);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "Invalid process argument.");
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  auto spaced = run_child({"/bin/echo", {"-D", "/a folder/with spaces", "x'y"}, "/", {}, {}}, 10s);
  EXPECT_EQ(spaced.value(), "-D /a folder/with spaces x'y");
}

TEST(ChildRun, ReturnsTrimmedOutputAndReportsFailuresWithTheErrorType) {
  struct Case {
    std::string script;
    bool ok;
    std::string text;  // output, or the failure sentence
  };
  // Trimming applies to the whole output, so the indentation of the second line survives. Of
  // several error lines the last one names the type, KeyError rather than ValueError. The type is
  // followed by a space even without a module, and 137 is 128 + 9 for SIGKILL.
  const Case cases[] = {
      {"printf '  hello\\n  world  \\n\\n'", true, "hello\n  world"},
      {"exit 0", true, ""},
      {"echo out; echo Traceback >&2; echo ModuleNotFoundError: No module named \\'psycopg\\' >&2; "
       "exit 1",
       false, "sh failed (1). ModuleNotFoundError psycopg"},
      {"echo 'django.core.exceptions.ImproperlyConfiguredException: bad' >&2; exit 3", false,
       "sh failed (3). ImproperlyConfiguredException "},
      {"echo 'ValueError: x' >&2; echo 'KeyError: y' >&2; exit 2", false,
       "sh failed (2). KeyError "},
      {"echo 'not an error line' >&2; exit 4", false, "sh failed (4). "},
      {"kill -9 $$", false, "sh failed (137). "},
  };
  for (const auto& c : cases) {
    auto out = run_child(shell(c.script), 10s);
    // This has to be fatal: the next line reads either the value or the error, depending on c.ok.
    ASSERT_EQ(out.ok(), c.ok) << c.script;
    EXPECT_EQ(c.ok ? *out : out.error(), c.text) << c.script;
  }
}

TEST(ChildRun, ErrorIdentifierFollowsTheStartOfLineOrAFullStop) {
  // A type needs letters before Error or Exception, the colon directly after it, and no digits. An
  // unterminated module name is left out, but the type still counts and keeps its trailing space.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"ModuleNotFoundError: No module named 'a.b_c1'", "ModuleNotFoundError a.b_c1"},
      {"ImportError:No module named 'x'", "ImportError x"},
      {"pkg.sub.CustomException: detail", "CustomException "},
      {"ValueError: No module named 'unterminated", "ValueError "},
      {"Error: too short", std::nullopt},
      {"x ValueError: not at the start", std::nullopt},
      {"ValueError : space before colon", std::nullopt},
      {"Value2Error: digit", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(error_identifier(line), expected) << line;
}

TEST(ChildRun, CollectsOnlyLinesThatBeganBelowTheLimit) {
  // 100 lines of 99 characters: lines start at 0, 100, ... 4,000 and 4,100 (not taken).
  auto out =
      run_child(shell("i=0; while [ $i -lt 100 ]; do printf '%099d\\n' $i; i=$((i+1)); done"), 10s);
  ASSERT_TRUE(out.ok()) << out.error();
  // Starts 0 to 4,000 give 41 lines. The last is taken whole although it ends beyond 4,096, and
  // trimming removes its line feed: 41 * 100 - 1 = 4,099.
  EXPECT_EQ(out->size(), 41u * 100 - 1);
  std::vector<std::string> seen;
  auto handed =
      run_child(shell("echo a; echo b"), 10s, [&](const std::string& l) { seen.push_back(l); });
  EXPECT_EQ(handed.value(), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(ChildRun, InputArrivesWithItsLineEndAndTheStreamIsClosed) {
  auto crlf = run_child(shell("od -An -c", "SELECT 1;"), 10s);
  ASSERT_TRUE(crlf.ok()) << crlf.error();
  EXPECT_NE(crlf->find("S   E   L   E   C   T       1   ;  \\r  \\n"), std::string::npos) << *crlf;

  // The backend's unlocked mode gets the bare line feed.
  const std::string script = std::filesystem::temp_directory_path() / "qx-serve-unlocked.sh";
  // The temporary stream closes at the end of the statement, so the script is completely written
  // before it is run.
  std::ofstream(script) << "#!/bin/sh\nod -An -c\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto lf = run_child({script, {"serve-unlocked"}, "/", {}, "c2VjcmV0"}, 10s);
  ASSERT_TRUE(lf.ok()) << lf.error();
  EXPECT_NE(lf->find("c   2   V   j   c   m   V   0  \\n"), std::string::npos) << *lf;
  EXPECT_EQ(lf->find("\\r"), std::string::npos);

  // Without input the child sees the end of its input at once (cat would wait otherwise).
  EXPECT_EQ(run_child(shell("cat; echo done"), 5s).value(), "done");
}

TEST(ChildRun, AChildThatIgnoresItsTimeOutIsKilled) {
  const auto started = std::chrono::steady_clock::now();
  const std::string marker = "30.7" + std::to_string(::getpid());
  // Ignored signals stay ignored across exec, so sleep itself shrugs off TERM and INT. The process
  // id in its argument lets the check below find this very process.
  auto out = run_child(shell("trap '' TERM INT; exec sleep " + marker), 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "sh timed out.");
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(within(2s, [&] { return live_processes_with(marker) == 0; }));
}

TEST(ChildRun, TheTimeOutAlsoCoversWritingInputToAChildThatNeverReads) {
  // Far more than a pipe holds, to a child that sleeps and would then end well.
  const std::string input(4 * 1024 * 1024, 'x');
  const auto started = std::chrono::steady_clock::now();
  auto out = run_child(shell("sleep 4", input), 500ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "sh timed out.");
  // Lies between the 500 ms time-out and the 4 s after which the sleep would end by itself.
  EXPECT_LT(took, 2500ms);
}

TEST(ChildRun, AVeryLongLineIsReadInLinearTime) {
  // A line four times as long takes about four times as long to read, however slow the
  // machine or the build; reading the line again for every chunk would take sixteen times.
  const auto read_line = [](std::size_t length) {
    std::vector<std::size_t> sizes;
    const auto started = std::chrono::steady_clock::now();
    auto out = run_child(
        shell("head -c " + std::to_string(length) + " /dev/zero | tr '\\000' a; echo; echo end"),
        120s, [&](const std::string& line) { sizes.push_back(line.size()); });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(sizes, (std::vector<std::size_t>{length, 3}));
    return took;
  };
  constexpr std::size_t kLong = 96u * 1024 * 1024;
  const auto quarter = read_line(kLong / 4);
  const auto whole = read_line(kLong);
  // Linear reading needs about 4 times the quarter and quadratic reading 16 times, so 8 separates
  // them; the 2 s absorb start-up costs when the quarter is very short.
  EXPECT_LT(whole, 8 * quarter + 2s);
}

TEST(ChildRun, AGrandchildHoldingTheOutputDoesNotHoldTheRunPastItsTimeOut) {
  const auto started = std::chrono::steady_clock::now();
  // The sleep inherits standard output and keeps it open for 30 s, while the shell exits at once
  // with 0. When the time runs out the run therefore counts as a success with the lines read so
  // far.
  auto out = run_child(shell("echo first; /usr/bin/setsid sleep 30 & echo started"), 800ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "first\nstarted");
  EXPECT_LT(took, 2s);
  // pg_ctl is not waited for at all once it has exited.
  const std::string dir = std::filesystem::temp_directory_path() / "qx-runner-pg";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/pg_ctl") << "#!/bin/sh\necho server started\nsleep 30 &\n";
  std::filesystem::permissions(dir + "/pg_ctl", std::filesystem::perms::owner_all);
  const auto pg_started = std::chrono::steady_clock::now();
  auto pg = run_child({dir + "/pg_ctl", {"start"}, dir, {}, {}}, 5s);
  EXPECT_TRUE(pg.ok()) << pg.error();
  EXPECT_LT(std::chrono::steady_clock::now() - pg_started, 2s);
}

TEST(ChildStart, LinesArriveWhileTheChildRunsAndItCanBeKilled) {
  // Both handlers run on reader threads and share this mutex. It and the vectors are declared
  // before child, so they are destroyed after it, once its destructor has joined the readers.
  std::mutex mutex;
  std::vector<std::string> out, err;
  auto child = start_child(
      shell("echo ready; echo warn >&2; exec sleep 30"),
      [&](const std::string& l) {
        std::lock_guard g(mutex);
        out.push_back(l);
      },
      [&](const std::string& l) {
        std::lock_guard g(mutex);
        err.push_back(l);
      });
  ASSERT_TRUE(child.ok()) << child.error();
  for (int i = 0; i < 200; ++i) {
    {
      // The inner block releases the lock before the sleep, otherwise the handlers could hardly
      // add their lines.
      std::lock_guard g(mutex);
      if (!out.empty() && !err.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE((*child)->has_exited());
  (*child)->kill();
  EXPECT_EQ((*child)->wait(5s), 137);
  // The readers may still be alive here. This guard is declared last and so released first, before
  // the child's destructor waits for them.
  std::lock_guard g(mutex);
  EXPECT_EQ(out, std::vector<std::string>{"ready"});
  EXPECT_EQ(err, std::vector<std::string>{"warn"});
}

TEST(ChildStart, AProgramThatCannotStartGivesTheSystemText) {
  auto out = run_child({"/no/such/program", {}, "/", {}, {}}, 5s);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "No such file or directory.");
}

}  // namespace
}  // namespace qx::helper
