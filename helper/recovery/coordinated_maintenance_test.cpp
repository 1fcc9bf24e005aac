// A staged runtime applied over a retained trial, end to end: the real helper run as an
// unprivileged user, a signed test feed with real PostgreSQL and the test backend. The trial
// is opened with the candidate runtime (and migrated when its schema changes) before the
// runtime is accepted; every refusal leaves the previous runtime accepted and the school as
// it was; a helper killed anywhere in the maintenance leaves one runtime or the other.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/random_id.h"
#include "testing/answering_run.h"
#include "testing/helper_run.h"
#include "testing/test_feed.h"
#include "testing/unprivileged_session.h"
#include "testing/workspace_probes.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kPhrase[] = "harbour lantern 1987 spruce";
constexpr char kAddStudent[] =
    "INSERT INTO students_student (school_id, reg_number, first_name, last_name) SELECT 1, "
    "'S-004', 'Dara', 'Quist' WHERE NOT EXISTS (SELECT FROM students_student WHERE reg_number = "
    "'S-004');";
constexpr char kStudents[] = "Students: Ada Okafor, Bram Lindqvist, Chiara Moretti, Dara Quist<";
constexpr char kInterrupted[] =
    "Maintenance was interrupted. Preserve this workspace and restore its verified pre-update "
    "backup into a separate profile.";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string slot_name(const Json& component) {
  return "v" + std::to_string(component["sequence"].get<int>()) + "-" +
         component["sha256"].get<std::string>().substr(0, 16);
}

Json component_of(const Json& catalog, const std::string& name) {
  for (const auto& c : catalog["components"])
    if (c["name"] == name) return c;
  return Json();
}

// The catalog with `replacement`'s component of the same name in place of its own.
Json with_component(Json catalog, const Json& replacement) {
  for (auto& c : catalog["components"])
    if (c["name"] == replacement["name"]) c = replacement;
  return catalog;
}

// What one run printed: its stages (and notices), exit code and last detail.
struct Outcome {
  std::vector<std::string> stages;
  int code = -1;
  std::string detail;
  bool has(const std::string& stage) const {
    return std::find(stages.begin(), stages.end(), stage) != stages.end();
  }
};

// One opening of the trial: the page it served and the programs that served it.
struct Served {
  std::string page;
  std::vector<fs::path> programs;
  Outcome outcome;
};

class CoordinatedMaintenanceRuns : public ::testing::Test {
 public:  // the table's cases break and mend the fixture's school
  static void SetUpTestSuite() {
    feed_base_ = fs::temp_directory_path() / ("qx-coordfeed-" + random_guid_hex().value());
    feed_ = new testing::TestFeedFolder(testing::build_test_feed(feed_base_ / "feed", true));
    installed_ = new Json(feed_->catalog);
    // Rebuilt components: the same programs in archives of their own (one more file).
    const fs::path trees = feed_base_ / "trees";
    const auto rebuilt = [&](const std::string& kind, const std::string& version,
                             const std::string& extra) {
      const fs::path tree = trees / kind;
      std::vector<std::string> args{"tree", kind, tree.string()};
      if (kind == "backend") {
        args.push_back("--backend-program");
        args.push_back(QX_TEST_BACKEND);
      }
      testing::run_feed_builder(args);
      std::ofstream(tree / extra) << "rebuilt " << kind << "\n";
      return Json::parse(testing::run_feed_builder(
          {"component", kind, version, "2", tree.string(), feed_->dir.string()}));
    };
    next_backend_ = new Json(rebuilt("backend", "2.2.0", "_internal/rebuilt.txt"));
    // The same major version: a school's cluster is tied to its major.
    const std::string version = component_of(*installed_, "postgres")["version"];
    next_postgres_ = new Json(
        rebuilt("postgres", version.substr(0, version.find('.')) + ".2.0", "share/rebuilt.txt"));
    fs::remove_all(trees);
  }
  static void TearDownTestSuite() {
    delete feed_;
    delete installed_;
    delete next_backend_;
    delete next_postgres_;
    fs::remove_all(feed_base_);
  }
  void SetUp() override {
    base_ = fs::path("/tmp") / ("qxc-" + random_guid_hex().value().substr(0, 10));
    root_ = base_ / "Desktop2";
    session_ = std::make_unique<testing::UnprivilegedSession>(base_);
    feed_->publish(*installed_);
    server_ = std::make_unique<testing::FeedServer>(feed_->dir);
    faults_ = base_ / "faults.json";
    set_faults(Json::object());
  }
  void TearDown() override {
    server_.reset();
    session_.reset();
    fs::remove_all(base_);
  }

  // Candidate catalogs: the installed one with a rebuilt backend, postgres, both, or only a
  // rebuilt portal; `schema` is its database schema.
  static Json candidate(bool backend, bool postgres, int schema = 1) {
    Json next = *installed_;
    if (backend) next = with_component(next, *next_backend_);
    if (postgres) next = with_component(next, *next_postgres_);
    if (!backend && !postgres)
      for (auto& c : next["components"])
        if (c["name"] == "portal") c["sequence"] = 2;
    next["compatibility"]["databaseSchema"] = schema;
    return next;
  }

  void set_faults(const Json& faults) {
    std::ofstream(faults_, std::ios::trunc) << faults.dump();
    ::chmod(faults_.c_str(), 0644);
  }
  std::vector<std::string> args(const std::string& mode) {
    return {root_.string(), "development", testing::feed_signer_pin(), server_->loopback_url(),
            mode};
  }
  // The helper with its recovery dialogs answered by `dialogs` (testing/answering_helper.cpp).
  std::unique_ptr<testing::HelperRun> start(const std::string& mode, Json dialogs) {
    return testing::start_answering_run(QX_ANSWERING_HELPER, args(mode), *session_, base_, faults_,
                                        std::move(dialogs));
  }
  // The passphrase captions the last run asked for.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    std::istringstream lines(read_file(base_ / "dialogs.log"));
    for (std::string line; std::getline(lines, line);)
      out.push_back(Json::parse(line)["text"].get<std::string>());
    return out;
  }
  static void note(Outcome& o, const std::string& text) {
    const Json l = Json::parse(text);
    if (l.contains("stage"))
      o.stages.push_back(l["stage"].get<std::string>() +
                         (l.contains("completedSteps") ? "|" + l.value("component", "") : ""));
    else if (l.contains("notice"))
      o.stages.push_back("notice|" + l["notice"].get<std::string>());
    if (l.contains("detail")) o.detail = l["detail"].get<std::string>();
    if (l.contains("result")) o.detail = l["result"].get<std::string>();
  }
  Outcome run_to_end(const std::string& mode, const Json& dialogs = Json::object()) {
    auto run = start(mode, dialogs);
    Outcome o;
    for (const auto& l : run->all_lines()) note(o, l);
    o.code = run->wait();
    return o;
  }
  // Opens the trial, reads its page and which programs serve it, and stops it.
  Served open_trial(const Json& dialogs = Json::object()) {
    auto run = start("trial", dialogs);
    Served s;
    const auto deadline = Clock::now() + 90s;
    while (Clock::now() < deadline) {
      auto l =
          run->line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!l) break;
      note(s.outcome, *l);
      const Json line = Json::parse(*l);
      if (line.value("stage", "") != "Ready") continue;
      static const std::regex address(
          R"(^http://(qx-[0-9a-f]{32}\.localhost):(\d+)(/_desktop/[0-9a-f]{64})$)");
      std::smatch m;
      const std::string url = line["url"].get<std::string>();
      if (std::regex_match(url, m, address))
        s.page = testing::loopback_get(std::stoi(m[2]), m[1].str() + ":" + m[2].str(), m[3]);
      for (const auto& p : testing::programs_under(root_ / "Runtime"))
        s.programs.push_back(p.program);
      run->write_input("stop\n");
      break;
    }
    for (const auto& l : run->all_lines()) note(s.outcome, l);
    s.outcome.code = run->wait();
    return s;
  }
  // The slot folders of `catalog` that the school's server and backend run from.
  std::vector<fs::path> slots_of(const Json& catalog) {
    const fs::path runtime = root_ / "Runtime" / "development";
    return {runtime / "postgres" / slot_name(component_of(catalog, "postgres")),
            runtime / "backend" / slot_name(component_of(catalog, "backend"))};
  }
  // Whether every serving program lies in a slot of `catalog`, and both kinds run.
  bool served_by(const Served& s, const Json& catalog) {
    const auto slots = slots_of(catalog);
    std::set<fs::path> used;
    for (const auto& program : s.programs) {
      bool inside = false;
      for (const auto& slot : slots)
        if (program.string().starts_with(slot.string() + "/")) {
          inside = true;
          used.insert(slot);
        }
      if (!inside) return false;
    }
    return used.size() == slots.size();
  }
  fs::path accepted() const { return root_ / "Downloads" / "development" / "catalog.accepted"; }
  fs::path workspace() {
    return root_ / "Workspaces" / read_file(root_ / "Configuration" / "provisional-workspace");
  }
  // A trial whose school added a student, on the installed runtime.
  void make_trial() {
    set_faults({{"serve", {{"sql", kAddStudent}}}});
    const Served first = open_trial();
    set_faults(Json::object());
    ASSERT_NE(first.page.find(kStudents), std::string::npos) << first.outcome.detail << first.page;
    installed_receipt_ = read_file(accepted());
  }
  // The trial is made once per test and copied for each case, owners and modes kept.
  void keep_as_template() {
    ASSERT_EQ(
        std::system(("cp -a " + root_.string() + " " + (base_ / "template").string()).c_str()), 0);
  }
  void from_template() {
    feed_->publish(*installed_);
    fs::remove_all(root_);
    ASSERT_EQ(
        std::system(("cp -a " + (base_ / "template").string() + " " + root_.string()).c_str()), 0);
  }
  // Publishes the candidate and stages it as the Updates window's download does.
  void stage(const Json& next) {
    feed_->publish(next);
    candidate_receipt_ = feed_->receipt();
    const Outcome staged = run_to_end("update-download");
    ASSERT_EQ(staged.code, 0) << staged.detail;
    ASSERT_TRUE(fs::exists(root_ / "Updates" / "development" / "staged.json"));
  }
  // The school's own files, the database's aside.
  std::string school_files() {
    std::string out;
    for (const char* folder : {"Configuration", "Workspaces", "MaintenanceBackups"}) {
      if (!fs::exists(root_ / folder)) continue;
      for (const auto& e : fs::recursive_directory_iterator(root_ / folder)) {
        const std::string name = e.path().lexically_relative(root_).string();
        if (name.ends_with("postgres.log") || name.find("/cluster/") != std::string::npos ||
            name.find("/backend/") != std::string::npos)
          continue;
        if (e.is_regular_file()) out += name + " " + read_file(e.path()) + "\n";
      }
    }
    return out;
  }

  static inline fs::path feed_base_;
  static inline testing::TestFeedFolder* feed_ = nullptr;
  static inline Json* installed_ = nullptr;
  static inline Json* next_backend_ = nullptr;
  static inline Json* next_postgres_ = nullptr;
  fs::path base_, root_, faults_;
  std::string installed_receipt_, candidate_receipt_;
  std::unique_ptr<testing::UnprivilegedSession> session_;
  std::unique_ptr<testing::FeedServer> server_;
};

TEST_F(CoordinatedMaintenanceRuns, TheRetainedTrialIsOpenedWithTheCandidateBeforeItIsAccepted) {
  struct Case {
    const char* name;
    bool backend, postgres;
    int schema;
    bool maintained;  // the trial is opened with the candidate before acceptance
    bool migrated;    // after a maintenance backup, with the passphrase asked
  };
  const Case cases[] = {
      {"backend with a new schema", true, false, 2, true, true},
      {"postgres", false, true, 1, true, false},
      {"backend and postgres", true, true, 1, true, false},
      {"neither", false, false, 1, false, false},
  };
  ASSERT_NO_FATAL_FAILURE(make_trial());
  ASSERT_NO_FATAL_FAILURE(keep_as_template());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(from_template());
    const Json next = candidate(c.backend, c.postgres, c.schema);
    ASSERT_NO_FATAL_FAILURE(stage(next));

    const Outcome applied = run_to_end("update-apply", {{"phrases", {kPhrase}}});
    ASSERT_EQ(applied.code, 0) << applied.detail;
    EXPECT_TRUE(applied.has("Runtime installed"));
    EXPECT_EQ(applied.has("Checking the updated school"), c.maintained);
    EXPECT_EQ(applied.has("Updated school verified"), c.maintained);
    EXPECT_EQ(applied.has("Preparing verified migration backup"), c.migrated);
    EXPECT_EQ(applied.has("Configuring school"), c.migrated);
    EXPECT_EQ(asked().size(), c.migrated ? 1u : 0u);
    EXPECT_EQ(fs::exists(root_ / "MaintenanceBackups"), c.migrated);
    EXPECT_EQ(read_file(accepted()), candidate_receipt_);
    const auto record = Json::parse(read_file(workspace() / "identity.json"));
    EXPECT_TRUE(record["maintenanceBackup"].is_null());
    // Until the accepted candidate opens it, the record names the backend that last
    // configured the school.
    EXPECT_EQ(record["backendDigest"],
              component_of(c.migrated ? next : *installed_, "backend")["sha256"]);

    // The school opens on the candidate runtime with every record.
    const Served after = open_trial();
    EXPECT_EQ(after.outcome.code, 0) << after.outcome.detail;
    EXPECT_NE(after.page.find(kStudents), std::string::npos) << after.page;
    EXPECT_TRUE(served_by(after, next)) << ::testing::PrintToString(after.programs);
    EXPECT_FALSE(after.outcome.has("Configuring school"));
    EXPECT_EQ(Json::parse(read_file(workspace() / "identity.json"))["backendDigest"],
              component_of(next, "backend")["sha256"]);
  }
}

TEST_F(CoordinatedMaintenanceRuns, AnyRefusalLeavesThePreviousRuntimeAndTheSchool) {
  struct Case {
    const char* name;
    Json next;
    std::function<void(CoordinatedMaintenanceRuns&)> break_it, mend_it;
    Json dialogs;
    std::string detail;
    bool interrupted = false;  // the backup was written and the migration then failed
  };
  const fs::path other = "Workspaces/0123456789abcdef0123456789abcdef";
  const auto previous_backend_file = [](CoordinatedMaintenanceRuns& t) {
    return t.root_ / "Runtime" / "development" / "backend" /
           slot_name(component_of(*installed_, "backend")) / "_internal" / "backend.txt";
  };
  const std::vector<Case> cases = {
      {"no provisional-workspace marker", candidate(true, false),
       [](auto& t) {
         fs::rename(t.root_ / "Configuration/provisional-workspace", t.base_ / "marker");
       },
       [](auto& t) {
         fs::rename(t.base_ / "marker", t.root_ / "Configuration/provisional-workspace");
       },
       Json::object(), "An unrecognised school requires recovery."},
      {"a second school", candidate(false, true),
       [other](auto& t) { fs::create_directories(t.root_ / other); },
       [other](auto& t) { fs::remove(t.root_ / other); }, Json::object(),
       "Additional retained schools require individual maintenance."},
      {"no PG_VERSION", candidate(true, true),
       [](auto& t) { fs::rename(t.workspace() / "cluster/PG_VERSION", t.base_ / "PG_VERSION"); },
       [](auto& t) { fs::rename(t.base_ / "PG_VERSION", t.workspace() / "cluster/PG_VERSION"); },
       Json::object(), "An incomplete school was preserved."},
      {"previous backend slot altered", candidate(true, false),
       [previous_backend_file](auto& t) {
         std::ofstream(previous_backend_file(t), std::ios::app) << "x";
       },
       [](auto&) {}, Json::object(),
       "Repair the installed backend before coordinated maintenance."},
      {"passphrase cancelled", candidate(true, false, 2), [](auto&) {}, [](auto&) {},
       Json{{"phrases", {nullptr}}}, "Maintenance deferred. School records were preserved."},
      {"candidate migration fails", candidate(true, false, 2),
       [](auto& t) {
         t.set_faults({{"migrate", {{"exit", 1}}}});
       },
       [](auto& t) { t.set_faults(Json::object()); }, Json{{"phrases", {kPhrase}}}, "", true},
  };
  ASSERT_NO_FATAL_FAILURE(make_trial());
  ASSERT_NO_FATAL_FAILURE(keep_as_template());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(from_template());
    ASSERT_NO_FATAL_FAILURE(stage(c.next));
    const std::string files_before = school_files();
    c.break_it(*this);

    const Outcome refused = run_to_end("update-apply", c.dialogs);
    EXPECT_EQ(refused.code, 1);
    if (!c.detail.empty()) {
      EXPECT_EQ(refused.detail, c.detail);
    }
    EXPECT_FALSE(refused.has("Runtime installed"));
    EXPECT_EQ(read_file(accepted()), installed_receipt_);
    EXPECT_FALSE(fs::exists(root_ / "Downloads" / "development" / "History"));
    c.mend_it(*this);

    if (c.interrupted) {
      // The maintenance backup was written before the candidate's migration failed: the
      // school refuses to open until it is recovered, and the backup stays.
      const auto record = Json::parse(read_file(workspace() / "identity.json"));
      ASSERT_TRUE(record["maintenanceBackup"].is_string());
      EXPECT_TRUE(fs::exists(root_ / "MaintenanceBackups" / workspace().filename() /
                             record["maintenanceBackup"].get<std::string>()));
      const Served refused_opening = open_trial();
      EXPECT_EQ(refused_opening.outcome.detail, kInterrupted);
      continue;
    }
    EXPECT_EQ(school_files(), files_before);
    // The school opens afterwards with the previous runtime and its records.
    const Served after = open_trial();
    EXPECT_EQ(after.outcome.code, 0) << after.outcome.detail;
    EXPECT_NE(after.page.find(kStudents), std::string::npos);
    EXPECT_TRUE(served_by(after, *installed_)) << ::testing::PrintToString(after.programs);
  }
}

// The helper killed at moments spread over the maintenance: each time the next opening
// serves every record from one runtime, the previous or the candidate, never a mix.
TEST_F(CoordinatedMaintenanceRuns, AKilledMaintenanceLeavesOneRuntimeOrTheOther) {
  ASSERT_NO_FATAL_FAILURE(make_trial());
  const Json next = candidate(true, true);
  ASSERT_NO_FATAL_FAILURE(stage(next));
  ASSERT_NO_FATAL_FAILURE(keep_as_template());
  // Moments of the application: a line to wait for, then a random delay.
  const std::vector<std::string> moments = {
      "Installing compatible runtime",
      "Verifying components",
      "Checking the updated school",
      "Preparing private database|Starting the database",
      "Preparing private database|Verifying the school database",
      "Preparing private database|Database ready",
      "Starting local services",
      "Updated school verified"};
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 250);
  int previous = 0, candidate_accepted = 0;
  const auto started = Clock::now();
  for (int round = 0; round < 30; ++round) {
    const std::string moment = moments[static_cast<std::size_t>(round) % moments.size()];
    SCOPED_TRACE("round " + std::to_string(round) + ", after " + moment);
    {
      auto run = start("update-apply", Json::object());
      Outcome o;
      bool reached = false;
      while (auto l = run->line(60s)) {
        note(o, *l);
        if (!o.stages.empty() && o.stages.back().starts_with(moment)) {
          reached = true;
          break;
        }
      }
      ASSERT_TRUE(reached) << ::testing::PrintToString(o.stages);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
      run->kill();
    }
    const std::string receipt = read_file(accepted());
    const bool is_candidate = receipt == candidate_receipt_;
    ASSERT_TRUE(is_candidate || receipt == installed_receipt_);
    const Served s = open_trial();
    ASSERT_EQ(s.outcome.code, 0) << s.outcome.detail;
    EXPECT_NE(s.page.find(kStudents), std::string::npos);
    EXPECT_TRUE(served_by(s, is_candidate ? next : *installed_))
        << ::testing::PrintToString(s.programs);
    if (is_candidate) {
      ++candidate_accepted;
      // Back to the previous runtime with the candidate staged, for the next round.
      ASSERT_NO_FATAL_FAILURE(from_template());
      feed_->publish(next);
    } else {
      ++previous;
    }
  }
  EXPECT_EQ(previous + candidate_accepted, 30);
  std::cout << "kills leaving the previous runtime: " << previous
            << ", the candidate: " << candidate_accepted << ", in "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
            << " s\n";
}

}  // namespace
}  // namespace qx::helper
