// The signed test feed for GoogleTest suites: feed folders built by testing/feed_builder.py
// (signers made once into the build tree, component ZIPs, catalogs signed with `openssl
// cms`) and the feed server testing/feed_server.py with its failure switches. See README.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/child_process.h"

namespace qx::testing {

// The signers of test feeds: "signer" (the trusted one), "other", "expired", "future".
std::filesystem::path feed_signers_dir();
// 64 upper-case hexadecimal digits of the named signer's certificate.
std::string feed_signer_pin(const std::string& name = "signer");

// Runs feed_builder.py with `args`; its standard output. Throws when it fails.
std::string run_feed_builder(const std::vector<std::string>& args);

// A feed folder: three components and a signed manifest.
struct TestFeedFolder {
  std::filesystem::path dir;
  nlohmann::ordered_json catalog;  // as signed in manifest.json

  // Writes `catalog` as manifest.json and signs it with the named signers; "+<name>" only
  // adds that certificate to the signature's bag.
  void publish(const nlohmann::ordered_json& catalog,
               const std::vector<std::string>& signers = {"signer"});
  // The receipt of the current manifest files.
  std::string receipt() const;
  nlohmann::ordered_json component(const std::string& name) const;
};

// Builds a feed into `dir`. `real_postgres` assembles the postgres component from Debian's
// PostgreSQL (its ZIP is cached in the build tree); otherwise a few stand-in files.
TestFeedFolder build_test_feed(const std::filesystem::path& dir, bool real_postgres = false,
                               const std::string& channel = "development");

// A small ELF file that carries the identity note the self-update reads (ProductName,
// ProductVersion), with `padding` bytes after it so that sizes differ.
std::string identity_elf(const std::string& product, const std::string& version,
                         std::size_t padding = 0);
// The bytes of `program` with its identity note rewritten to name `version` (objcopy): a
// "newer build" of a program this build made.
std::string with_identity(const std::filesystem::path& program, const std::string& version);
// Puts `installer` into the feed as the catalog's desktop release of `version` and publishes
// the catalog signed by `signer`.
void publish_desktop_release(TestFeedFolder& feed, const std::string& version,
                             const std::string& installer, const std::string& signer = "signer");

// Writes a ZIP of raw entries ({name, text|file, mode?, link?}) for attack archives.
void write_raw_zip(const nlohmann::json& entries, const std::filesystem::path& zip);

class FeedServer {
 public:
  // Plain HTTP on 127.0.0.1 (the development channel's loopback feed), or HTTPS with a test
  // CA naming `tls_names` when `cert_dir` is given.
  // Files are served under `prefix` ("/desktop-v2/stable/linux-x64/manifest.json").
  explicit FeedServer(const std::filesystem::path& root, const std::string& cert_dir = {},
                      const std::vector<std::string>& tls_names = {}, std::uint16_t port = 0,
                      const std::string& prefix = {});
  ~FeedServer();

  std::uint16_t port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  // "http://127.0.0.1:<port>/feed"
  std::string loopback_url() const;

  nlohmann::json control(const std::string& verb,
                         const nlohmann::json& body = nlohmann::json::object());
  void fault(const nlohmann::json& fault) { control("fault", fault); }
  std::vector<nlohmann::json> requests();

 private:
  std::unique_ptr<ChildProcess> child_;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
  std::string ca_file_;
};

}  // namespace qx::testing
