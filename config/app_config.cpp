#include "config/app_config.h"

#include "config/build_settings.h"

namespace qx::config {

AppContext build_context() {
  AppContext context;
  context.product_name = "Quillmar School Desktop";
  context.main_program = "QuillmarSchoolDesktop";
  context.version = build::kVersion;
  context.identifier = "zuv.izuviridadido.vazodezeradazo.dedoviv";
  context.company = "Quillmar Bytes Technologies";
  context.windows.push_back(WindowConfig{.label = "main",
                                         .page = "index.html",
                                         .title = "Quillmar School Desktop",
                                         .width = 1000,
                                         .height = 720,
                                         .min_width = 560,
                                         .min_height = 540,
                                         .centred = true,
                                         .create_at_start = false});
  context.content_security_policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
      "connect-src ipc: http://ipc.localhost 'self'";
  context.capability = Capability{
      .identifier = "standard",
      .windows = {"main"},
      .permissions = {"core:path:default", "core:event:default", "core:window:default",
                      "core:webview:default", "core:app:default", "core:image:default",
                      "core:resources:default", "core:menu:default", "core:tray:default"}};
  return context;
}

}  // namespace qx::config
