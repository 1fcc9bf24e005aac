// The desktop program seen from outside, as a user and the window system see it: one
// instance per session, its flags and exit codes, and window `main` on the welcome page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "config/build_settings.h"
#include "platform/window_query.h"
#include "testing/child_process.h"
#include "testing/helper_run.h"
#include "testing/keyring_control.h"
#include "testing/test_feed.h"
#include "testing/user_home.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kTitle[] = "Quillmar School Desktop";
constexpr char kUninstallOnlineProfile[] = "--uninstall-online-profile";
const std::string kDesktop = std::string(QX_BINARY_DIR) + "/src/QuillmarSchoolDesktop";
const std::string kProbe = std::string(QX_BINARY_DIR) + "/testing/qx_desktop_probe";

// What is under the runtime folder (QuillmarSchool in the data folder) besides the automatic update
// check's own traces (the staged helper and the update folder), which every start leaves once its
// first check has run.
std::vector<std::string> beyond_update_check(const fs::path& data) {
  std::vector<std::string> out;
  if (!fs::exists(data / "QuillmarSchool")) return out;
  for (auto it = fs::recursive_directory_iterator(data / "QuillmarSchool");
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), data).string();
    const bool update_trace = rel == "QuillmarSchool/Desktop2" ||
                              rel == "QuillmarSchool/Desktop2/Desktop" ||
                              rel.starts_with("QuillmarSchool/Desktop2/Desktop/helpers") ||
                              rel.starts_with("QuillmarSchool/Desktop2/Updates");
    if (!update_trace) out.push_back(rel);
  }
  return out;
}

class Desktop : public ::testing::Test {
 protected:
  std::unique_ptr<testing::ChildProcess> start(const std::string& program,
                                               std::vector<std::string> args = {}) {
    return std::make_unique<testing::ChildProcess>(program, args, user_.environment());
  }

  // Starts the first instance and waits until its welcome page has loaded.
  std::unique_ptr<testing::ChildProcess> start_first(std::vector<std::string> args = {}) {
    auto first = start(kProbe, std::move(args));
    EXPECT_TRUE(first->wait_for_line("load-finished quillmar://localhost/", 30s));
    return first;
  }

  static std::optional<platform::WindowFacts> window_when(
      const std::function<bool(const platform::WindowFacts&)>& ok) {
    for (int i = 0; i < 200; ++i) {
      auto facts = platform::find_window(kTitle);
      if (facts && ok(*facts)) return facts;
      std::this_thread::sleep_for(25ms);
    }
    return platform::find_window(kTitle);
  }

  testing::UserHome user_;
  const fs::path& home_ = user_.path();
};

TEST_F(Desktop, MainWindowOpensCentredOnTheWelcomePage) {
  auto first = start_first();
  auto facts = window_when([](const auto& f) { return f.viewable; });
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->viewable);
  EXPECT_EQ(facts->width, 1000);
  EXPECT_EQ(facts->height, 720);
  EXPECT_EQ(facts->min_width, 560);
  EXPECT_EQ(facts->min_height, 540);
  std::sort(facts->icon_sizes.begin(), facts->icon_sizes.end());
  EXPECT_EQ(facts->icon_sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  // Centred on the 1280 × 1024 test screen.
  EXPECT_EQ(facts->x, (1280 - 1000) / 2);
  EXPECT_EQ(facts->y, (1024 - 720) / 2);
  EXPECT_EQ(platform::count_windows_titled(kTitle), 1);

  const fs::path out = fs::path(QX_BINARY_DIR) / "test-output";
  fs::create_directories(out);
  const std::string shot = (out / "welcome-window.png").string();
  // The load finishes before the page's first paint: wait until the page shows more than
  // its background (more than three colours on the screen).
  bool painted = false;
  for (int i = 0; i < 40 && !painted; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(std::system(("import -window root " + shot + " 2>/dev/null").c_str()), 0);
    FILE* colours = popen(("convert " + shot + " -format %k info:").c_str(), "r");
    int count = 0;
    if (colours && fscanf(colours, "%d", &count) == 1) painted = count > 3;
    if (colours) pclose(colours);
  }
  EXPECT_TRUE(painted) << shot;
}

// The screen's pixels (only the desktop's window is on the test display), RGB, row by row.
std::vector<unsigned char> screen_pixels(const fs::path& ppm) {
  const std::string command = "import -window root -depth 8 " + ppm.string() + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, max = 0;
  in >> magic >> width >> height >> max;
  in.get();
  std::vector<unsigned char> pixels{std::istreambuf_iterator<char>(in), {}};
  if (magic != "P6" || max != 255 || pixels.size() != std::size_t(width) * height * 3) return {};
  return pixels;
}

// Whether the web view's part of the window shows a page rather than the window's empty
// background: at least a tenth of its pixels differ from its most common colour (the welcome
// page's side panel alone covers more). A capture taken before the first composited frame
// shows the menu bar over a plain background, whose colours alone settle too.
bool page_drawn(const std::vector<unsigned char>& pixels) {
  constexpr int kScreenWidth = 1280, kLeft = (1280 - 1000) / 2, kTop = (1024 - 720) / 2;
  constexpr int kMenuBar = 40, kWidth = 1000, kHeight = 720;
  if (pixels.size() != std::size_t(kScreenWidth) * 1024 * 3) return false;
  std::map<unsigned, std::size_t> counts;
  for (int y = kTop + kMenuBar; y < kTop + kHeight; ++y)
    for (int x = kLeft; x < kLeft + kWidth; ++x) {
      const std::size_t p = (std::size_t(y) * kScreenWidth + x) * 3;
      ++counts[pixels[p] << 16 | pixels[p + 1] << 8 | pixels[p + 2]];
    }
  std::size_t total = 0, most = 0;
  for (const auto& [colour, count] : counts) {
    total += count;
    most = std::max(most, count);
  }
  return total > 0 && (total - most) * 10 >= total;
}

// The welcome page once drawn and settled: three pictures 200 ms apart that agree and show
// the page, not only the window's background.
std::vector<unsigned char> settled_welcome_page(const fs::path& ppm) {
  std::vector<unsigned char> previous;
  int same = 0;
  for (int i = 0; i < 150; ++i) {
    std::this_thread::sleep_for(200ms);
    auto now = screen_pixels(ppm);
    same = page_drawn(now) && now == previous ? same + 1 : 0;
    if (same == 2) return now;
    previous = std::move(now);
  }
  return {};
}

// The rendering path changes how the page is drawn, never what it shows. This virtual display
// has no direct rendering, so a start that forces nothing draws in software; the welcome page
// it shows matches the one drawn with accelerated compositing forced (how every start drew it
// before the path was chosen, and how a GPU draws it) but for the smoothing of a few edge
// pixels. The pictures stay in test-output/.
TEST_F(Desktop, WelcomePageLooksTheSameOnEitherRenderingPath) {
  const fs::path out = fs::path(QX_BINARY_DIR) / "test-output";
  fs::create_directories(out);
  unsetenv("QX_RENDERING");
  std::map<std::string, std::vector<unsigned char>> pictures;
  for (const std::string forced : {"accelerated", ""}) {
    testing::UserHome user;
    auto env = user.environment();
    if (!forced.empty()) env["QX_RENDERING"] = forced;
    testing::ChildProcess desktop(kProbe, {}, env);
    const auto chosen = desktop.wait_for_line("rendering ", 30s);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->rfind("rendering " + (forced.empty() ? "software" : forced) + " (", 0), 0u)
        << *chosen;
    ASSERT_TRUE(desktop.wait_for_line("load-finished quillmar://localhost/", 30s));
    const std::string name = "welcome-" + (forced.empty() ? "chosen" : forced);
    const fs::path ppm = out / (name + ".ppm");
    pictures[name] = settled_welcome_page(ppm);
    EXPECT_FALSE(pictures[name].empty()) << name << " never settled";
    EXPECT_EQ(
        std::system(("convert " + ppm.string() + " " + (out / (name + ".png")).string()).c_str()),
        0);
    fs::remove(ppm);
    desktop.terminate();
    desktop.wait(15s);
  }
  // The GPU's and the CPU's rasterisers smooth the edges of curves a little differently, and
  // the blurred backdrop by a level or two: anything more than that shows.
  const auto& a = pictures["welcome-accelerated"];
  const auto& b = pictures["welcome-chosen"];
  ASSERT_EQ(a.size(), b.size());
  std::size_t visible = 0;
  int largest = 0;
  for (std::size_t p = 0; p < a.size(); p += 3) {
    int most = 0;
    for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(int(a[p + c]) - int(b[p + c])));
    visible += most > 12;
    largest = std::max(largest, most);
  }
  const std::size_t window_pixels = 1000 * 720;
  EXPECT_LE(visible, window_pixels / 1000) << "pixels that differ by more than 12 levels";
  EXPECT_LE(largest, 96) << "the largest difference of one pixel's channel";
}

// The processes a process started, children first.
std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> found;
  for (std::size_t next = 0, from = pid;; from = found[next++]) {
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(from) + "/task")) {
      std::ifstream children(task.path() / "children");
      for (pid_t child; children >> child;) found.push_back(child);
    }
    if (next == found.size()) return found;
  }
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One variable of a process's environment, as it was started.
std::optional<std::string> environment_value(pid_t pid, const std::string& name) {
  std::istringstream all(read_all("/proc/" + std::to_string(pid) + "/environ"));
  for (std::string entry; std::getline(all, entry, '\0');)
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  return std::nullopt;
}

bool maps_gl_driver(pid_t pid) {
  const std::string maps = read_all("/proc/" + std::to_string(pid) + "/maps");
  return maps.find("_dri.so") != std::string::npos || maps.find("libLLVM") != std::string::npos;
}

// Drawing without compositing, the desktop's own process never loads a GL driver (nor the
// compiler behind Mesa's software one), while its web process starts with the environment
// as the user gave it, a driver list of the user's own included. Forced onto the GPU path,
// the desktop loads its driver as before.
TEST_F(Desktop, OnTheSoftwarePathOnlyTheWebProcessLoadsAGlDriver) {
  constexpr char kVendors[] = "__EGL_VENDOR_LIBRARY_FILENAMES";
  const std::string mesa = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";
  ASSERT_TRUE(fs::exists(mesa));
  struct Case {
    std::string forced;
    std::optional<std::string> user_vendors;
    bool desktop_loads_driver;
  } cases[] = {{"", std::nullopt, false}, {"", mesa, false}, {"accelerated", std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("QX_RENDERING=" + c.forced + (c.user_vendors ? " with a driver list" : ""));
    testing::UserHome user;
    auto env = user.environment();
    if (!c.forced.empty()) env["QX_RENDERING"] = c.forced;
    if (c.user_vendors) env[kVendors] = *c.user_vendors;
    testing::ChildProcess desktop(kProbe, {}, env);
    ASSERT_TRUE(desktop.wait_for_line("load-finished quillmar://localhost/", 30s));
    EXPECT_EQ(maps_gl_driver(desktop.pid()), c.desktop_loads_driver);
    const auto children = descendants_of(desktop.pid());
    const auto web = std::find_if(children.begin(), children.end(), [](pid_t pid) {
      return read_all("/proc/" + std::to_string(pid) + "/comm").starts_with("WebKitWebProces");
    });
    ASSERT_NE(web, children.end());
    EXPECT_EQ(environment_value(*web, kVendors), c.user_vendors);
    EXPECT_TRUE(maps_gl_driver(*web));
    desktop.terminate();
    desktop.wait(15s);
  }
}

// The desktop's own work (the account listing and the keyring behind it, the runtime helper)
// waits until the welcome page is requested and the window shown, and never holds them up:
// with a saved-account store whose keyring never answers, the window shows before the
// keyring is first asked, and the page loads.
TEST_F(Desktop, TheWindowShowsBeforeTheKeyringIsAskedAndThePageLoadsWhileItHangs) {
  testing::BusNameStandIn keyring("org.freedesktop.secrets",
                                  testing::BusNameStandIn::Answer::kNever);
  ASSERT_TRUE(keyring.owned());
  const fs::path store =
      home_ / "data" / "zuv.izuviridadido.vazodezeradazo.dedoviv" / "online-session.accounts-v2";
  fs::create_directories(store);
  std::ofstream(store / "index.v2") << "QXP1 stored index";

  auto first = start(kProbe);
  std::optional<bool> shown_before_keyring;
  for (int i = 0; i < 3000 && !shown_before_keyring; ++i) {
    const bool keyring_asked = keyring.calls() > 0;
    auto facts = platform::find_window(kTitle);
    if (facts && facts->viewable) shown_before_keyring = !keyring_asked;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(shown_before_keyring.has_value());
  EXPECT_TRUE(*shown_before_keyring);
  EXPECT_TRUE(first->wait_for_line("load-finished quillmar://localhost/", 30s));
  // The page asked for the listing, which went on to wait for the keyring.
  for (int i = 0; i < 200 && keyring.calls() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GT(keyring.calls(), 0);
  // Showing the listing staged nothing: only the automatic update check left anything.
  EXPECT_EQ(beyond_update_check(home_ / "data"), std::vector<std::string>{});
}

TEST_F(Desktop, SecondStartRaisesAndActivatesTheFirstWindowAndExitsZero) {
  auto first = start_first();
  auto shown = window_when([](const auto& f) { return f.viewable; });
  ASSERT_TRUE(shown);
  ASSERT_TRUE(platform::hide_window(shown->id));
  ASSERT_TRUE(window_when([](const auto& f) { return !f.viewable; }));
  ASSERT_FALSE(platform::find_window(kTitle)->viewable);

  auto second = start(kDesktop);
  EXPECT_EQ(second->wait(15s), 0);
  auto raised = window_when([](const auto& f) { return f.viewable && f.focused; });
  ASSERT_TRUE(raised);
  EXPECT_TRUE(raised->viewable);
  EXPECT_TRUE(raised->focused);
  EXPECT_EQ(platform::count_windows_titled(kTitle), 1);
}

TEST_F(Desktop, SecondStartWithAFlagExitsTwoAndChangesNothing) {
  auto first = start_first();
  ASSERT_TRUE(window_when([](const auto& f) { return f.viewable; }));
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--clean-unused-runtime"}, 2},
      {{"--uninstall-online-profile"}, 2},
      {{"x", "--uninstall-online-profile", "--clean-unused-runtime"}, 2},
      // Near misses are ignored: a plain second start.
      {{"--Clean-Unused-Runtime", "--uninstall-online-profile=1", "-clean-unused-runtime"}, 0}};
  for (const auto& c : cases) {
    auto second = start(kDesktop, c.args);
    EXPECT_EQ(second->wait(15s), c.code) << c.args.front();
  }
  // The first instance runs on, untouched, with its one window.
  EXPECT_FALSE(first->wait(0ms));
  EXPECT_EQ(platform::count_windows_titled(kTitle), 1);
  EXPECT_EQ(beyond_update_check(home_ / "data"), std::vector<std::string>{});
}

TEST_F(Desktop, FirstStartWithCleanUpRunsOnlyTheCleanUpAndOpensNoWindow) {
  const fs::path root = home_ / "data" / "QuillmarSchool" / "Desktop2";
  for (const auto& args :
       {std::vector<std::string>{"--clean-unused-runtime"},
        std::vector<std::string>{"--uninstall-online-profile", "--clean-unused-runtime"}}) {
    // No runtime root: nothing to clean, and no helper is written for it.
    auto run = start(kDesktop, args);
    EXPECT_EQ(run->wait(15s), 0);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(platform::count_windows_titled(kTitle), 0);
  }

  // A runtime installed from a signed catalog that only this desktop's version may use: the
  // helper's clean-up must be told the version to accept it.
  auto feed = testing::build_test_feed(home_ / "feed", false, "stable");
  nlohmann::ordered_json catalog = feed.catalog;
  catalog["compatibility"]["minDesktop"] = "2.1.0";
  // Signed by the build's own test signer, the one whose pin the desktop carries.
  feed.publish(catalog, {std::string(QX_BINARY_DIR) + "/test-signer/signer"});
  {
    testing::HelperRun prepare(
        QX_HELPER_EXE,
        {root.string(), "stable", build::kSignerSha256, feed.dir.string(), "prepare"}, {},
        {std::string("QX_DESKTOP_VERSION=") + build::kVersion});
    const auto lines = prepare.all_lines();
    ASSERT_EQ(prepare.wait(), 0) << (lines.empty() ? "" : lines.back());
  }
  const fs::path cache = root / "Downloads" / "stable";
  const auto slots_and_archives = [&] {
    int n = 0;
    for (const char* name : {"postgres", "backend", "portal"})
      for (const auto& e : fs::directory_iterator(root / "Runtime" / "stable" / name))
        n += e.path().filename().string().starts_with("v");
    for (const auto& e : fs::directory_iterator(cache)) n += e.path().extension() == ".zip";
    return n;
  };
  ASSERT_EQ(slots_and_archives(), 6);

  // Something unverified is retained: the clean-up fails (3) and removes nothing.
  std::ofstream(cache / (std::string(64, 'A') + ".zip.partial")) << "half";
  auto refused = start(kDesktop, {"--clean-unused-runtime"});
  EXPECT_EQ(refused->wait(30s), 3);
  EXPECT_EQ(slots_and_archives(), 6);
  EXPECT_TRUE(fs::exists(root / "Desktop" / "helpers"));

  fs::remove(cache / (std::string(64, 'A') + ".zip.partial"));
  auto cleaned = start(kDesktop, {"--clean-unused-runtime"});
  EXPECT_EQ(cleaned->wait(30s), 0);
  EXPECT_EQ(slots_and_archives(), 0);
  EXPECT_TRUE(fs::exists(cache / "catalog.accepted"));
  EXPECT_EQ(platform::count_windows_titled(kTitle), 0);
  // The gate was released with the process: the next start is a first instance again.
  auto first = start_first();
  EXPECT_TRUE(window_when([](const auto& f) { return f.viewable; }));
}

TEST_F(Desktop, ClosingTheMainWindowQuitsWithoutATray) {
  auto first = start_first();
  auto shown = window_when([](const auto& f) { return f.viewable; });
  ASSERT_TRUE(shown);
  ASSERT_TRUE(platform::request_close(shown->id));
  EXPECT_EQ(first->wait(15s), 0);
}

TEST_F(Desktop, ProfileRemovalClearsTheSavedConnectionWithoutShowingAWindow) {
  const fs::path app_data = home_ / "data" / "zuv.izuviridadido.vazodezeradazo.dedoviv";
  fs::create_directories(app_data);
  std::ofstream(app_data / "online-session.origin") << "https://oakridge.school.quillmar.app";
  std::ofstream(app_data / "online-session.personal") << "{}";
  // A saved account store is not part of the online profile: it stays.
  fs::create_directories(app_data / "online-session.accounts-v2");
  std::ofstream(app_data / "online-session.accounts-v2" / "index.v2") << "protected";

  auto run = start(kDesktop, {kUninstallOnlineProfile});
  bool ever_shown = false;
  std::optional<int> code;
  for (int i = 0; i < 600 && !code; ++i) {
    if (auto facts = platform::find_window(kTitle)) ever_shown = ever_shown || facts->viewable;
    code = run->wait(25ms);
  }
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(ever_shown);
  EXPECT_FALSE(fs::exists(app_data / "online-session.origin"));
  EXPECT_FALSE(fs::exists(app_data / "online-session.personal"));
  EXPECT_TRUE(fs::exists(app_data / "online-session.accounts-v2" / "index.v2"));
}

TEST_F(Desktop, ProfileRemovalThatCannotClearTheConnectionExitsTwoAndDeletesNothingElse) {
  const fs::path app_data = home_ / "data" / "zuv.izuviridadido.vazodezeradazo.dedoviv";
  // Something that is not a file where the saved personal connection should be.
  fs::create_directories(app_data / "online-session.personal" / "inside");
  std::ofstream(app_data / "online-session.origin") << "https://oakridge.school.quillmar.app";
  auto run = start(kDesktop, {kUninstallOnlineProfile});
  EXPECT_EQ(run->wait(15s), 2);
  EXPECT_TRUE(fs::exists(app_data / "online-session.origin"));
  EXPECT_TRUE(fs::exists(app_data / "online-session.personal" / "inside"));
}

TEST_F(Desktop, FlagNearMissesAreIgnoredByTheFirstInstance) {
  auto first = start_first({"--CLEAN-UNUSED-RUNTIME", "--clean-unused-runtime=yes"});
  EXPECT_TRUE(window_when([](const auto& f) { return f.viewable; }));
  EXPECT_FALSE(first->wait(0ms));
}

}  // namespace
}  // namespace qx
