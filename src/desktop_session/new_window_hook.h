// New windows of the main window: none is ever opened. A fixed list of the maker's pages
// opens in the default browser instead.
#pragma once

#include <string>

namespace qx {

// True when `url` is one of the maker's pages that may open in the default browser.
bool is_external_link_allowed(const std::string& url);

// The new-window hook: opens allowed pages in the default browser, drops everything else.
void on_main_window_new_window(const std::string& url);

}  // namespace qx
