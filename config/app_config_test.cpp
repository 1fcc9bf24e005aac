#include "config/app_config.h"

#include <gtest/gtest.h>

namespace qx::config {
namespace {

TEST(AppConfig, IdentityAndTheOneMainWindow) {
  const AppContext c = build_context();
  EXPECT_EQ(c.product_name, "Quillmar School Desktop");
  EXPECT_EQ(c.main_program, "QuillmarSchoolDesktop");
  EXPECT_EQ(c.version, "2.1.8");
  EXPECT_EQ(c.identifier, "zuv.izuviridadido.vazodezeradazo.dedoviv");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, c.product_name);
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height),
            std::make_tuple(1000, 720, 560, 540));
  EXPECT_TRUE(w.centred);
  EXPECT_FALSE(w.create_at_start);
}

TEST(AppConfig, ContentSecurityPolicyIsExact) {
  const std::string csp = build_context().content_security_policy;
  EXPECT_EQ(csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "connect-src ipc: http://ipc.localhost 'self'");
  EXPECT_EQ(csp.size(), 120u);
}

TEST(AppConfig, CapabilityCoversOnlyTheMainWindow) {
  const Capability cap = build_context().capability;
  EXPECT_EQ(cap.identifier, "standard");
  EXPECT_EQ(cap.windows, std::vector<std::string>{"main"});
  EXPECT_EQ(cap.permissions.size(), 9u);
}

}  // namespace
}  // namespace qx::config
