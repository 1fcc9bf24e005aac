/*
 * Pins the texts that page actions send to a page and the item tables of the desktop and tray
 * menus, without opening a window. Most scripts are checked by length, while the refresh script
 * and the guard are compared whole. The menu tests flatten the items into string lists, so a
 * changed order, count or wording fails.
 */
#include "src/productivity/page_actions.h"

#include <gtest/gtest.h>

#include "src/productivity/app_menu.h"

namespace qx {
namespace {

TEST(PageActions, EachActionHasItsFixedScript) {
  const std::pair<const char*, std::size_t> lengths[] = {
      {"sync", 141},     {"search", 68},         {"refresh", 17},
      {"dashboard", 52}, {"local-settings", 94}, {"school-settings", 148}};
  for (const auto& [action, length] : lengths) {
    const auto script = page_action_script(action);
    // Stops the test on a missing script, since the next line dereferences the optional.
    ASSERT_TRUE(script) << action;
    EXPECT_EQ(script->size(), length) << action;
  }
  EXPECT_EQ(page_action_script("refresh"), "location.reload()");
  // Names match exactly, including case. "print" has a menu item but no page script, so it is
  // absent here too.
  for (const char* other : {"Refresh", "print", "", "settings"})
    EXPECT_EQ(page_action_script(other), std::nullopt) << other;
  EXPECT_EQ(std::string_view(kSyncOutsideWorkspaceAlert).size(), 71u);
}

// The origin is written as a JSON literal, so a quote, backslash or newline in it stays inside the
// string that the script compares.
TEST(PageActions, TheGuardNamesTheOriginAsAJsonStringLiteral) {
  EXPECT_EQ(guarded_page_script("https://oakridge.school.quillmar.app", "location.reload()"),
            "if(window === top && location.origin === \"https://oakridge.school.quillmar.app\") "
            "{ location.reload() }");
  // Characters that could end the literal early are escaped.
  EXPECT_EQ(guarded_page_script("http://a\"b\\c\n", "x()"),
            "if(window === top && location.origin === \"http://a\\\"b\\\\c\\n\") { x() }");
  EXPECT_EQ(std::string("if(window === top && location.origin === ").size(), 41u);
}

TEST(AppMenu, DesktopAndTrayMenusHoldTheirItemsInOrder) {
  std::vector<std::string> labels, ids, accelerators;
  for (const auto& item : desktop_menu_items()) {
    labels.push_back(item.label);
    ids.push_back(item.id);
    accelerators.push_back(item.accelerator);
  }
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Search workspace (Ctrl+K)", "Go to dashboard",
                                      "Refresh workspace", "Print page\u2026", "Synchronise now",
                                      "Desktop settings\u2026", "Desktop preferences\u2026",
                                      "Open Downloads folder", "Exit Quillmar School"}));
  EXPECT_EQ(ids,
            (std::vector<std::string>{"qx-search", "qx-home", "qx-refresh", "qx-print", "qx-sync",
                                      "qx-settings", "qx-preferences", "qx-downloads", "qx-exit"}));
  // Entries line up with the ids above, and an empty string means no accelerator: the fifth,
  // Ctrl+Shift+Y, belongs to qx-sync.
  EXPECT_EQ(accelerators, (std::vector<std::string>{"", "Ctrl+Shift+H", "F5", "Ctrl+P",
                                                    "Ctrl+Shift+Y", "Ctrl+,", "", "", ""}));
  std::vector<std::string> tray;
  // Joining id and label lets one comparison pin both, along with their order.
  for (const auto& item : tray_menu_items()) tray.push_back(item.id + " " + item.label);
  EXPECT_EQ(tray, (std::vector<std::string>{
                      "qx-open Open Quillmar School", "qx-sync Synchronise now",
                      "desktop-v2-check-updates-tray Check for updates\u2026",
                      "qx-settings Desktop settings\u2026", "qx-exit Exit Quillmar School"}));
}

}  // namespace
}  // namespace qx
