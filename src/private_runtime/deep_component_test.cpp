// A component of 5,000 folders, 30 levels deep, under a limit of 256 open descriptors: the real
// helper program installs it from a signed feed, verifies it on each of three later runs
// without reinstalling anything, the desktop's storage inventory measures it, and the helper's
// clean-up removes it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/random_id.h"
#include "src/private_runtime/storage_inventory.h"
#include "testing/helper_run.h"
#include "testing/test_feed.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int kChains = 167;  // each 30 folders deep: 5,010 folders
constexpr int kDepth = 30;
constexpr char kDescriptorLimit[] = "--nofile=256:256";

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

int names_starting(const fs::path& folder, const std::string& prefix) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(folder))
    n += e.path().filename().string().starts_with(prefix);
  return n;
}

// The inventory in a child process limited like the helper runs.
Json inventory_under_limit(const fs::path& root) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const rlimit limit{256, 256};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    auto rows = storage_inventory(root);
    const std::string text = rows ? rows->dump() : "\"" + rows.error() + "\"";
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return Json::parse(text);
}

TEST(DeepComponent, InstallsVerifiesInventoriesAndCleansUpUnderALowDescriptorLimit) {
  const fs::path base = fs::temp_directory_path() / ("qx-deep-" + random_guid_hex().value());
  const fs::path root = base / "Desktop2";
  auto feed = testing::build_test_feed(base / "feed", false, "stable");

  // The backend: its program, and a file in every folder of the chains under `_internal`.
  const fs::path tree = base / "deep-backend";
  write_file(tree / "DidadEradavu", "#!/bin/sh\nexit 0\n");
  std::int64_t backend_bytes = 17;
  for (int chain = 0; chain < kChains; ++chain) {
    fs::path folder = tree / "_internal" / ("c" + std::to_string(chain));
    for (int level = 0; level < kDepth; ++level) {
      const std::string text = std::to_string(chain) + "/" + std::to_string(level);
      write_file(folder / "f", text);
      backend_bytes += static_cast<std::int64_t>(text.size());
      folder /= "d";
    }
  }
  Json catalog = feed.catalog;
  for (auto& c : catalog["components"])
    if (c["name"] == "backend")
      c = Json::parse(testing::run_feed_builder(
          {"component", "backend", "2.1.0", "1", tree.string(), feed.dir.string()}));
  feed.publish(catalog);

  const std::vector<std::string> limited{"prlimit", kDescriptorLimit};
  const std::vector<std::string> env{"QX_DESKTOP_VERSION=2.1.8"};
  const auto run = [&](const std::string& mode) {
    testing::HelperRun helper(
        QX_HELPER_EXE,
        {root.string(), "stable", testing::feed_signer_pin(), feed.dir.string(), mode}, limited,
        env);
    const auto lines = helper.all_lines();
    const int code = helper.wait();
    return std::pair{code, lines.empty() ? std::string() : lines.back()};
  };

  const fs::path backend = root / "Runtime" / "stable" / "backend";
  {
    const auto [code, last] = run("prepare");
    ASSERT_EQ(code, 0) << last;
  }
  ASSERT_EQ(names_starting(backend, "v"), 1);
  for (int later = 1; later <= 3; ++later) {
    const auto [code, last] = run("prepare");
    ASSERT_EQ(code, 0) << "run " << later << ": " << last;
    // Verified in place: nothing set aside, nothing extracted again.
    EXPECT_EQ(names_starting(backend, "quarantine-"), 0) << "run " << later;
    EXPECT_EQ(names_starting(backend, "preparing-"), 0) << "run " << later;
  }

  const Json rows = inventory_under_limit(root);
  ASSERT_TRUE(rows.is_array()) << rows.dump();
  bool measured = false;
  for (const auto& row : rows) {
    if (row["name"] != "backend") continue;
    measured = true;
    EXPECT_EQ(row["bytes"].get<std::int64_t>(), backend_bytes);
  }
  EXPECT_TRUE(measured) << rows.dump();

  {
    const auto [code, last] = run("clean");
    ASSERT_EQ(code, 0) << last;
  }
  EXPECT_EQ(names_starting(backend, "v"), 0);
  EXPECT_EQ(names_starting(root / "Downloads" / "stable", feed.component("backend")["sha256"]), 0);
  fs::remove_all(base);
}

}  // namespace
}  // namespace qx
