#include "config/frontend_assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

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

// Every "/assets/…" or "/licenses/…" address a text file names.
std::set<std::string> referenced_paths(const std::string& text) {
  static const std::regex address(R"re((/(assets|licenses)/[A-Za-z0-9._-]+))re");
  std::set<std::string> paths;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), address);
       it != std::sregex_iterator(); ++it)
    paths.insert((*it)[1].str());
  return paths;
}

TEST(FrontendAssets, PageNamesOnlyEmbeddedFilesAndNoInlineScript) {
  const std::string page = serve_asset(frontend_files(), kCsp, "/").body;
  // The policy allows no inline script: every script element loads a file.
  EXPECT_EQ(std::regex_search(page, std::regex("<script(?![^>]*\\bsrc=)[^>]*>")), false);
  EXPECT_NE(page.find("<script type=\"module\" crossorigin src=\"/assets/index-"),
            std::string::npos);
  EXPECT_NE(page.find("<link rel=\"stylesheet\" crossorigin href=\"/assets/index-"),
            std::string::npos);

  std::set<std::string> wanted = referenced_paths(page);
  for (const auto& f : frontend_files())
    if (f.path.ends_with(".css") || f.path.ends_with(".js"))
      for (auto& p : referenced_paths(*decompress(f))) wanted.insert(p);
  std::set<std::string> mimes;
  for (const auto& path : wanted) {
    auto r = serve_asset(frontend_files(), kCsp, path);
    EXPECT_EQ(r.status, 200) << path;
    mimes.insert(r.mime);
  }
  for (std::string mime : {"text/javascript; charset=utf-8", "text/css; charset=utf-8", "image/png",
                           "image/webp", "font/woff2"})
    EXPECT_TRUE(mimes.contains(mime)) << mime;
}

TEST(FrontendAssets, FontLicenceIsServedAsText) {
  auto r = serve_asset(frontend_files(), kCsp, "/licenses/dmsans-OFL.txt");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.mime, "text/plain; charset=utf-8");
  EXPECT_NE(r.body.find("SIL OPEN FONT LICENSE Version 1.1"), std::string::npos);
  EXPECT_NE(r.body.find("DM Sans"), std::string::npos);
}

TEST(FrontendAssets, EmbeddedPageStaysSmall) {
  std::size_t compressed = 0;
  for (const auto& f : frontend_files())
    if (!f.path.ends_with(".woff2")) compressed += f.compressed_size;
  EXPECT_LT(compressed, 250u * 1024u) << "compressed bytes without fonts";
}

TEST(FrontendAssets, UnknownPathsAre404) {
  for (std::string_view path :
       {"/missing.js", "/assets/", "/index.html/", "/../index.html", "//"}) {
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
