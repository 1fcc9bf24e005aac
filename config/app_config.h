// The built-in application configuration: identity, the one window, the content security
// policy of the application's own pages and its single capability. Fixed at build time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qx::config {

struct WindowConfig {
  std::string label;
  std::string page;  // the front end's page, relative to the application's origin
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool centred = true;
  bool create_at_start = false;  // the desktop session builds it itself
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

struct AppContext {
  std::string product_name;
  std::string main_program;
  std::string version;
  std::string identifier;  // names the application data folder
  std::string company;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  Capability capability;
};

// The application's own origin: the asset scheme on host localhost.
inline constexpr std::string_view kAssetScheme = "quillmar";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kWelcomeUrl = "quillmar://localhost/";

AppContext build_context();

}  // namespace qx::config
