/*
 * Starts a panel and a notification daemon as child processes on the session bus and observes them
 * from outside. Each constructor writes the peer's settings into the given folder before starting
 * it; ready() must then be called to learn whether the peer has taken its bus name. Tray items are
 * read over the bus, notifications from a file that the daemon's script appends to. The waits
 * share one polling helper and fetch the state anew on each try. Screen pixels come from a
 * separate command and need neither peer.
 */
#include "testing/desktop_peers.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace qx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kXfconfd[] = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";

// The condition is tested before the clock, so it runs at least once even with a zero limit. A
// slow condition is not cut short: a bus call inside it keeps its own limit of 5 s.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Uses up a floating `args` on both paths, with or without a bus. The caller must unref the reply,
// which is null when the connection or the call fails.
GVariant* bus_call(const char* name, const char* path, const char* interface, const char* member,
                   GVariant* args) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, member, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  return reply;
}

// The panel with only the status tray, along the top edge; configver 2 keeps the panel from
// asking which layout to start with.
constexpr char kPanelSettings[] = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)xml";

std::map<std::string, std::string> private_folders(const fs::path& folder) {
  // This must stay the folder TrayPanel writes its panel settings under, or xfconfd would not find
  // them.
  return {{"XDG_CONFIG_HOME", (folder / "config").string()},
          {"XDG_CACHE_HOME", (folder / "cache").string()},
          {"XDG_DATA_HOME", (folder / "data").string()},
          // No accessibility bus: it would be started on the test's bus and outlive the peer.
          {"NO_AT_BRIDGE", "1"}};
}

// The children of `parent` (the panel's plug-in wrappers), read from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid …": the command may hold spaces and brackets.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Steps over the bracket and the space: "52 (a b) S 40" leaves "S 40", so the state is S and
    // the parent 40.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

}  // namespace

bool wait_for_bus_name(const std::string& name, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        GVariant* reply =
            bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "NameHasOwner", g_variant_new("(s)", name.c_str()));
        gboolean owned = FALSE;
        if (reply) {
          g_variant_get(reply, "(b)", &owned);
          g_variant_unref(reply);
        }
        return owned == TRUE;
      },
      limit);
}

TrayPanel::TrayPanel(const fs::path& folder) {
  const fs::path channels = folder / "config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
  fs::create_directories(channels);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // daemon starts.
  std::ofstream(channels / "xfce4-panel.xml") << kPanelSettings;
  const auto env = private_folders(folder);
  // The settings daemon first, as the panel's own child would otherwise be the bus's.
  settings_ = std::make_unique<ChildProcess>(kXfconfd, std::vector<std::string>{}, env);
  // If the daemon does not take its name within 10 s, panel_ stays null and ready() returns false
  // at once.
  if (wait_for_bus_name("org.xfce.Xfconf", 10s))
    panel_ = std::make_unique<ChildProcess>("/usr/bin/xfce4-panel",
                                            std::vector<std::string>{"--disable-wm-check"}, env);
}

TrayPanel::~TrayPanel() {
  if (panel_) {
    // Listed while the panel still runs: once it has ended, its children get another parent and
    // can no longer be found by its pid.
    const auto wrappers = children_of(panel_->pid());
    panel_->terminate();
    // The panel ends its plug-ins as it quits; one that stays is ended here.
    for (pid_t wrapper : wrappers)
      if (::kill(wrapper, 0) == 0) {
        ::kill(wrapper, SIGTERM);
        // Signal 0 only tests whether the process exists; 60 rounds of 50 ms give it about 3 s to
        // end.
        for (int i = 0; i < 60 && ::kill(wrapper, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
      }
  }
  if (settings_) settings_->terminate();
}

bool TrayPanel::ready(std::chrono::milliseconds limit) {
  if (!panel_ || !wait_for_bus_name("org.kde.StatusNotifierWatcher", limit)) return false;
  // The tray draws itself right after it takes the watcher's name.
  std::this_thread::sleep_for(1s);
  return true;
}

std::vector<std::string> TrayPanel::items() const {
  std::vector<std::string> items;
  GVariant* reply = bus_call(
      "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
      "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"));
  if (!reply) return items;
  GVariant* list = nullptr;
  g_variant_get(reply, "(v)", &list);
  // Get wraps the property in a variant, unpacked above; a value that is not a string array leaves
  // the result empty.
  if (g_variant_is_of_type(list, G_VARIANT_TYPE_STRING_ARRAY)) {
    // Only the array is newly allocated, its strings belong to `list`. They are copied before
    // `list` is released, and g_free drops the array alone.
    const gchar** names = g_variant_get_strv(list, nullptr);
    for (const gchar** name = names; *name; ++name) items.emplace_back(*name);
    g_free(names);
  }
  g_variant_unref(list);
  g_variant_unref(reply);
  return items;
}

bool TrayPanel::wait_for_item(std::chrono::milliseconds limit) const {
  return wait_until([&] { return !items().empty(); }, limit);
}

NotificationDaemon::NotificationDaemon(const fs::path& folder) : record_(folder / "shown") {
  fs::create_directories(folder);
  // dunst runs a rule's script for each notification it shows, with the application's name,
  // the summary, the body, the icon and the urgency as its arguments.
  const fs::path script = folder / "record.sh";
  // Byte 037 separates the fields and 036 ends each record, so a body with line breaks stays in
  // one record. The fourth argument, the icon, is left out.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\037%s\\037%s\\037%s\\036' \"$1\" \"$2\" \"$3\" "
                           "\"$5\" >> '"
                        << record_.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  const fs::path settings = folder / "dunstrc";
  std::ofstream(settings) << "[global]\n    monitor = 0\n    follow = none\n"
                             "[record]\n    appname = \"*\"\n    script = "
                          << script.string() << "\n";
  daemon_ = std::make_unique<ChildProcess>("/usr/bin/dunst",
                                           std::vector<std::string>{"-config", settings.string()},
                                           private_folders(folder));
}

NotificationDaemon::~NotificationDaemon() {
  daemon_->terminate();
}

bool NotificationDaemon::ready(std::chrono::milliseconds limit) {
  return wait_for_bus_name("org.freedesktop.Notifications", limit);
}

std::vector<NotificationDaemon::Shown> NotificationDaemon::shown() const {
  std::vector<Shown> shown;
  // Until the script has run once there is no file to open, and the result is empty.
  std::ifstream in(record_);
  std::string record;
  while (std::getline(in, record, '\036')) {
    std::vector<std::string> fields;
    std::istringstream parts(record);
    std::string field;
    while (std::getline(parts, field, '\037')) fields.push_back(field);
    // getline yields nothing after a final separator, so a record with an empty urgency gives
    // three parts; padding to four keeps the indexes below in range.
    fields.resize(4);
    shown.push_back({fields[0], fields[1], fields[2], fields[3]});
  }
  return shown;
}

// More than `count` records also pass, so a caller who needs the exact number must check shown()
// itself.
bool NotificationDaemon::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  return wait_until([&] { return shown().size() >= count; }, limit);
}

std::string screen_pixels(int x, int y, int width, int height) {
  const std::string command = "import -window root -crop " + std::to_string(width) + "x" +
                              std::to_string(height) + "+" + std::to_string(x) + "+" +
                              std::to_string(y) + " +repage -depth 8 rgb:- 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string pixels;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    pixels.append(buffer, n);
  const bool ok = ::pclose(pipe) == 0;
  // Raw RGB has three bytes per pixel and no header: 1280x32 must give 122880 bytes. A rectangle
  // that reaches past the screen is cropped smaller and so returns empty.
  if (!ok || pixels.size() != static_cast<std::size_t>(width) * height * 3) return {};
  return pixels;
}

}  // namespace qx::testing
