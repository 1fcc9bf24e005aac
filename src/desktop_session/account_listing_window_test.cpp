// The welcome page in the shipped desktop's real window, over a real store of three saved
// accounts: the page asks for the listing through the command bridge and shows those accounts,
// in the light and dark schemes and at the narrowest window size. Screenshots are written to
// test-output/ for people to look at; the assertions are on the page itself.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base64.h"
#include "common/random_id.h"
#include "common/unix_time.h"
#include "config/app_config.h"
#include "platform/window_query.h"
#include "src/desktop_session/account_store.h"
#include "testing/child_process.h"
#include "testing/user_home.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kTitle[] = "Quillmar School Desktop";

// Waits until the page has drawn at least three saved accounts (or 15 s have passed), lets two
// frames go by so that the paint is on screen, and describes what the page shows.
constexpr char kDescribePage[] =
    "const until = Date.now() + 15000;"
    "while (document.querySelectorAll('.qx-account').length < 3 && Date.now() < until)"
    "  await new Promise(r => setTimeout(r, 50));"
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
    "const texts = s => [...document.querySelectorAll(s)].map(e => e.textContent);"
    "return { names: texts('.qx-account-name strong'), schools: texts('.qx-account-name span'),"
    "  heading: document.querySelector('h1')?.textContent ?? '',"
    "  listing: await window.quillmarDesktop.invoke('saved_school_accounts', {}),"
    "  dark: matchMedia('(prefers-color-scheme: dark)').matches,"
    "  chooserSurface: getComputedStyle(document.querySelector('main')).backgroundColor,"
    "  firstRunSurface: (() => { const m = document.createElement('main');"
    "    m.className = 'qx-welcome'; document.body.append(m);"
    "    const colour = getComputedStyle(m).backgroundColor; m.remove(); return colour; })(),"
    "  width: innerWidth, height: innerHeight,"
    "  sideways: document.documentElement.scrollWidth > innerWidth };";

// Waits (up to 10 s) until the page's viewport is 560 px wide.
constexpr char kAwaitNarrow[] =
    "const until = Date.now() + 10000;"
    "while (innerWidth !== 560 && Date.now() < until) await new Promise(r => setTimeout(r, 50));"
    "return innerWidth;";

std::string data_url(const fs::path& png) {
  std::ifstream in(png, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return "data:image/png;base64," +
         base64_encode({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

Account saved_account(const std::string& school_id, const std::string& display,
                      const std::string& school_name, const std::string& role) {
  Account a;
  a.environment = "production";
  a.school = school_id;
  a.account = "6a1f0c2e-8b3d-4e5f-9a7b-1c2d3e4f5a6b";
  a.display = display;
  a.school_name = school_name;
  a.role = role;
  a.secret_ref = *random_id();
  a.origin = "https://hillcrest.school.test";
  return a;
}

// Three accounts in key order: offline ready with its school's logo, online only, signed out.
Index three_accounts() {
  const std::uint64_t now = unix_now();
  Account ready = saved_account("1b6c1a7e-3f1d-4a53-9c2e-8d1f0a4b5c6d", "Amara Mensah",
                                "Hillcrest Academy", "teacher");
  ready.logo = data_url(fs::path(QX_SOURCE_DIR) / "icons/quillmar-school-64.png");
  ready.workspace = "5d8e3c9a-5f3b-4c75-9e4a-0f3b2c6d7e8f";
  ready.approved = ready.eligible = true;
  ready.lease = now + 12 * 3600;
  ready.synced = now - 600;
  Account online = saved_account("2c7d2b8f-4e2a-4b64-8d3f-9e2a1b5c6d7e", "Daniel Okafor",
                                 "Riverside Community School", "headmaster");
  Account signed_out = saved_account("3d8e3c9a-5f3b-4c75-9e4a-0f3b2c6d7e8f", "Grace Lin",
                                     "St. Brigid's Secondary School", "accounts");
  signed_out.signed_out = signed_out.online_locked = true;
  Index index;
  for (const Account& a : {ready, online, signed_out}) index.entries[account_key(a)] = a;
  index.last_account = account_key(ready);
  return index;
}

struct Look {
  const char* name;  // names the screenshot
  bool dark;
  bool narrow;
};

void PrintTo(const Look& look, std::ostream* out) {
  *out << look.name;
}

class WelcomeAccounts : public ::testing::TestWithParam<Look> {
 protected:
  void SetUp() override {
    // The dark scheme as a user's GTK theme choice sets it; the page sees it through the
    // web view's prefers-color-scheme.
    if (GetParam().dark) env_["GTK_THEME"] = "Adwaita:dark";
    // The store the desktop reads, written here under the same keyring.
    const auto store = account_store_dir_in(home_ / "data", config::build_context().identifier);
    ASSERT_TRUE(store.ok());
    Index index = three_accounts();
    ASSERT_TRUE(save_account_index(*store, index).ok());
    scripts_ = home_ / "scripts";
    ASSERT_EQ(::mkfifo(scripts_.c_str(), 0600), 0);
  }
  void TearDown() override { desktop_.reset(); }

  void start_desktop() {
    desktop_ = std::make_unique<testing::ChildProcess>(QX_WELCOME_PROBE,
                                                       std::vector{scripts_.string()}, env_);
    ASSERT_TRUE(desktop_->wait_for_line("load-finished quillmar://localhost/", 30s));
    to_page_.open(scripts_);  // the probe opened its end before the page loaded
    ASSERT_TRUE(to_page_.is_open());
  }

  nlohmann::json run_in_page(const std::string& body) {
    to_page_ << body << std::endl;
    auto line = desktop_->wait_for_line("script", 30s);
    if (!line || line->rfind("script ", 0) != 0) return "<no answer>";
    return nlohmann::json::parse(line->substr(7), nullptr, false);
  }

  static std::optional<platform::WindowFacts> window_when(
      const std::function<bool(const platform::WindowFacts&)>& ok) {
    for (int i = 0; i < 400; ++i) {
      auto facts = platform::find_window(kTitle);
      if (facts && ok(*facts)) return facts;
      std::this_thread::sleep_for(25ms);
    }
    return std::nullopt;
  }

  // Captures the window's area of the screen once it shows more than its background.
  static fs::path capture(const platform::WindowFacts& w, const std::string& name) {
    const fs::path out = fs::path(QX_BINARY_DIR) / "test-output";
    fs::create_directories(out);
    const fs::path shot = out / ("welcome-accounts-" + name + ".png");
    const std::string command = "import -window root -crop " + std::to_string(w.width) + "x" +
                                std::to_string(w.height) + "+" + std::to_string(w.x) + "+" +
                                std::to_string(w.y) + " +repage " + shot.string() + " 2>/dev/null";
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(100ms);
      if (std::system(command.c_str()) != 0) continue;
      if (image_value(shot, "%k") > 3) break;
    }
    return shot;
  }

  // A number that ImageMagick reports for the picture (colour count, mean brightness...).
  static double image_value(const fs::path& shot, const std::string& format) {
    FILE* p = popen(("convert " + shot.string() + " -format '" + format + "' info:").c_str(), "r");
    double value = -1;
    if (p && fscanf(p, "%lf", &value) != 1) value = -1;
    if (p) pclose(p);
    return value;
  }

  testing::UserHome user_;
  const fs::path& home_ = user_.path();
  std::map<std::string, std::string>& env_ = user_.environment();
  fs::path scripts_;
  std::unique_ptr<testing::ChildProcess> desktop_;
  std::ofstream to_page_;
};

TEST_P(WelcomeAccounts, PageShowsTheListedAccounts) {
  const Look look = GetParam();
  start_desktop();
  auto window = window_when([](const auto& f) { return f.viewable; });
  ASSERT_TRUE(window);
  if (look.narrow) {
    // The user drags the window to its smallest size.
    ASSERT_EQ(
        std::system(("xdotool windowsize " + std::to_string(window->id) + " 560 540").c_str()), 0);
    window = window_when([](const auto& f) { return f.width == 560 && f.height == 540; });
    ASSERT_TRUE(window);
    EXPECT_EQ(run_in_page(kAwaitNarrow), 560);
  }

  const nlohmann::json page = run_in_page(kDescribePage);
  ASSERT_TRUE(page.is_object()) << page;
  // What the bridge returned is what the page shows, in the listing's order.
  const nlohmann::json& rows = page["listing"]["accounts"];
  ASSERT_EQ(rows.size(), 3u) << page["listing"];
  std::vector<std::string> displays, schools;
  for (const auto& row : rows) {
    displays.push_back(row["display"]);
    schools.push_back(row["school"].get<std::string>() + " · " + row["role"].get<std::string>());
  }
  EXPECT_EQ(displays, (std::vector<std::string>{"Amara Mensah", "Daniel Okafor", "Grace Lin"}));
  EXPECT_EQ(page["names"], displays);
  EXPECT_EQ(page["schools"], schools);
  EXPECT_EQ(rows[0]["state"], "Offline ready");
  EXPECT_EQ(rows[0]["unlock"], true);
  EXPECT_EQ(rows[1]["state"], "Online access available");
  EXPECT_EQ(rows[2]["state"], "Sign in again");
  EXPECT_EQ(page["heading"], "Welcome back");
  EXPECT_EQ(page["dark"], look.dark);
  EXPECT_EQ(page["width"], look.narrow ? 560 : 1000);
  EXPECT_EQ(page["sideways"], false) << "the page scrolls sideways";

  // The system's scheme reaches the page's palette, while the chooser keeps its own.
  EXPECT_EQ(page["firstRunSurface"], look.dark ? "rgb(20, 28, 42)" : "rgb(250, 251, 253)");
  EXPECT_EQ(page["chooserSurface"], "rgb(25, 25, 25)");

  const fs::path shot = capture(*window, look.name);
  EXPECT_GT(image_value(shot, "%k"), 3) << shot;
  EXPECT_LT(image_value(shot, "%[fx:mean]"), 0.3)
      << "the chooser is dark in both schemes: " << shot;
}

INSTANTIATE_TEST_SUITE_P(Looks, WelcomeAccounts,
                         ::testing::Values(Look{"light", false, false}, Look{"dark", true, false},
                                           Look{"narrow", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx
