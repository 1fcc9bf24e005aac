// Trial benchmark (not a test): from the helper's start in mode `trial`, with the components
// already installed, to the school page loaded from the ready address; cold (a new cluster)
// and warm (the existing cluster). Prints each against its target and the shares of
// `initdb`, the PostgreSQL start and the backend start, taken from the helper's own lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/random_id.h"
#include "testing/helper_run.h"
#include "testing/test_feed.h"
#include "testing/unprivileged_session.h"
#include "testing/workspace_probes.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

// The earlier point comes first: the result is `t` minus `start` in seconds, and it is negative
// when `t` lies before `start`.
double since(Clock::time_point start, Clock::time_point t) {
  return std::chrono::duration<double>(t - start).count();
}

bool page_loads(const std::string& url) {
  static const std::regex address(R"(^http://([^:/]+):(\d+)(/.*)$)");
  std::smatch m;
  if (!std::regex_match(url, m, address)) return false;
  const std::string reply =
      qx::testing::loopback_get(std::stoi(m[2]), m[1].str() + ":" + m[2].str(), m[3].str());
  return reply.starts_with("HTTP/1.1 200");
}

// Seconds for one run. `ok` starts false, so a run that is left early counts as failed.
struct Timing {
  double total = 0, components = 0, initdb = 0, postgres = 0, backend = 0;
  bool ok = false;
};

// Times one helper run by stamping its JSON lines as they arrive, then turning the stamps into the
// spans between them.
Timing open_trial(const std::string& helper, const std::vector<std::string>& args,
                  const std::vector<std::string>& prefix) {
  Timing t;
  const auto start = Clock::now();
  qx::testing::HelperRun run(helper, args, prefix);
  Clock::time_point preparing{}, checking{}, starting{}, verifying{}, services{}, ready{};
  std::string url;
  // The loop also ends when the helper has no more lines; `url` is then still empty and the run is
  // not ok.
  while (auto line = run.line()) {
    const auto now = Clock::now();
    const Json j = Json::parse(*line);
    const std::string stage = j.value("stage", "");
    const std::string component = j.value("component", "");
    // The tests are independent because one line may carry both a stage and a component. A
    // repeated line overwrites its stamp, so the last one counts.
    if (stage == "Preparing workspace") preparing = now;
    if (component == "Checking database files") checking = now;
    if (component == "Starting the database") starting = now;
    if (component == "Verifying the school database") verifying = now;
    if (stage == "Starting local services") services = now;
    if (stage == "Ready") {
      ready = now;
      url = j["url"].get<std::string>();
      break;
    }
    if (stage == "Attention required") {
      std::fprintf(stderr, "trial failed: %s\n", line->c_str());
      return t;
    }
  }
  // The page is fetched before the total is taken, so the total includes the page load while the
  // backend share ends at the ready line.
  t.ok = !url.empty() && page_loads(url);
  t.total = since(start, Clock::now());
  t.components = since(start, preparing);
  t.initdb = since(checking, starting);
  t.postgres = since(starting, verifying);
  t.backend = since(services, ready);
  // The helper is asked to stop, its remaining output is read and its exit awaited, so the next
  // run on the same root does not overlap this one.
  run.write_input("stop\n");
  run.all_lines();
  run.wait();
  return t;
}

// A ratio above 1 misses the target. With a total of 2.0 s and 0.5 s of initdb, the initdb share
// is 25%. The shares need not add up to 100%, since the gaps between the spans and the page load
// belong to none of them.
void print(const char* name, const Timing& t, double target) {
  std::printf(
      "%-5s %.3f s (target %.1f s, ratio %.2f): components verified %.0f%%, initdb %.0f%%, "
      "PostgreSQL start %.0f%%, backend start %.0f%%\n",
      name, t.total, target, t.total / target, 100 * t.components / t.total,
      100 * t.initdb / t.total, 100 * t.postgres / t.total, 100 * t.backend / t.total);
}

}  // namespace

int main() {
  const fs::path base = fs::path("/tmp") / ("qxb-" + qx::random_guid_hex().value().substr(0, 10));
  int code = 1;
  {
    auto feed = qx::testing::build_test_feed(base / "feed", true);
    qx::testing::FeedServer server(feed.dir);
    const fs::path home = base / "home";
    qx::testing::UnprivilegedSession session(home);
    const fs::path root = home / "Desktop2";
    const std::vector<std::string> prepare = {root.string(), "development",
                                              qx::testing::feed_signer_pin(), server.loopback_url(),
                                              "prepare"};
    {
      // Installing happens in a run of its own, so its time is in no measurement.
      qx::testing::HelperRun run(QX_HELPER_EXE, prepare, session.prefix());
      run.all_lines();
      if (run.wait() != 0) {
        std::fprintf(stderr, "the components could not be installed\n");
        return 1;
      }
    }
    std::vector<std::string> trial = prepare;
    trial.back() = "trial";
    // This must be the first trial in the fresh home: the warm runs below reuse the cluster it
    // leaves.
    const Timing cold = open_trial(QX_HELPER_EXE, trial, session.prefix());
    std::vector<Timing> warm;
    for (int i = 0; i < 3; ++i) warm.push_back(open_trial(QX_HELPER_EXE, trial, session.prefix()));
    std::sort(warm.begin(), warm.end(),
              [](const Timing& a, const Timing& b) { return a.total < b.total; });
    // One failed run withholds all figures and leaves the exit code at 1. A missed target does
    // not: it shows only in the printed ratio.
    const bool ok =
        cold.ok && std::all_of(warm.begin(), warm.end(), [](const Timing& t) { return t.ok; });
    if (ok) {
      print("cold", cold, 3.0);
      print("warm", warm[1], 1.5);  // the median of three
      code = 0;
    }
  }
  // The block has ended, so the session and the feed server are already destroyed when their
  // folders are removed.
  fs::remove_all(base);
  return code;
}
