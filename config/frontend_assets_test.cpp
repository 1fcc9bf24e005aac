#include "config/frontend_assets.h"

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/frontend_files.h"

namespace qx::config {
namespace {

const std::string kCsp = build_context().content_security_policy;

std::string header(const platform::AssetResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return {};
}

TEST(FrontendAssets, WelcomePageIsServedAtTheRootWithThePolicy) {
  for (std::string_view path : {"/", "/index.html"}) {
    auto r = serve_asset(frontend_files(), kCsp, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.mime, "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(r.body.find("<title>Quillmar School</title>"), std::string::npos);
    EXPECT_EQ(header(r, "Content-Security-Policy"), kCsp);
  }
}

TEST(FrontendAssets, EveryEmbeddedFileRoundTripsAndScriptsAreModules) {
  ASSERT_FALSE(frontend_files().empty());
  bool saw_script = false;
  for (const auto& f : frontend_files()) {
    auto r = serve_asset(frontend_files(), kCsp, f.path);
    EXPECT_EQ(r.status, 200) << f.path;
    EXPECT_EQ(r.body.size(), f.size) << f.path;
    EXPECT_LE(f.compressed_size, f.size + 16) << f.path;
    if (f.path.ends_with(".js")) {
      saw_script = true;
      EXPECT_EQ(r.mime, "text/javascript; charset=utf-8");
    }
  }
  EXPECT_TRUE(saw_script);
}

TEST(FrontendAssets, UnknownPathsAre404) {
  for (std::string_view path : {"/missing.js", "/assets/", "/index.html/", "/../index.html", "//"}) {
    auto r = serve_asset(frontend_files(), kCsp, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(header(r, "Content-Security-Policy").empty());
  }
}

TEST(FrontendAssets, DamagedCopyIsNotServed) {
  static const unsigned char junk[] = {1, 2, 3, 4};
  const EmbeddedFile files[] = {{"/index.html", "text/html", junk, sizeof junk, 100}};
  EXPECT_EQ(serve_asset(files, kCsp, "/").status, 500);
}

}  // namespace
}  // namespace qx::config
