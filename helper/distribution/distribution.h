// The runtime helper's view of the signed component feed: the feed rules checked when it is
// built, reads of feed files (a bundle folder or a URL, with byte ranges), receipts of
// accepted catalogs, and the verification that turns signed bytes into a `Catalog`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "helper/distribution/catalog.h"
#include "helper/distribution/feed_reader.h"
#include "helper/stop_watcher.h"

namespace qx::helper {

inline constexpr char kNoSigningKey[] = "No trusted runtime signing key is configured.";
inline constexpr char kUnrecognisedFeed[] = "Unrecognised runtime feed.";
inline constexpr char kManifestTooLarge[] = "Manifest exceeds limit.";
inline constexpr char kInvalidReceipt[] = "Invalid signed receipt.";
inline constexpr std::size_t kManifestLimit = 12582912;
inline constexpr std::size_t kSignatureLimit = 65536;
inline constexpr std::size_t kReceiptLimit = 18874368;

struct DistributionSettings {
  // The maker's download host: the host of the built-in feed address.
  std::string download_host;
  FeedReadSettings feed;
};
// The program's settings, from the build.
DistributionSettings default_distribution_settings();

class Distribution {
 public:
  // The feed rules; `source` and `root` as passed on the command line.
  static Result<Distribution> create(
      const std::filesystem::path& root, std::string_view source, std::string_view channel,
      std::string_view pin, std::shared_ptr<StopSignal> stop,
      DistributionSettings settings = default_distribution_settings());

  const std::filesystem::path& root() const { return root_; }
  const std::string& source() const { return source_; }
  const std::string& channel() const { return channel_; }
  bool local() const { return local_; }
  StopSignal& stop() const { return *stop_; }
  std::shared_ptr<StopSignal> stop_signal() const { return stop_; }

  std::filesystem::path Cache() const { return root_ / "Downloads" / channel_; }
  std::filesystem::path UpdateDir() const { return root_ / "Updates" / channel_; }
  std::filesystem::path Staged() const { return UpdateDir() / "staged.json"; }
  std::filesystem::path Active() const { return Cache() / "catalog.accepted"; }

  // Streams the feed file from `offset`; the sink learns whether the read is partial.
  // `network_failure` (optional) tells a network failure from the sink's own. A local feed's
  // file is opened with the shared reading rules; one over `limit` bytes is `too_large`.
  Status Open(std::string_view name, std::int64_t offset, const FeedSink& sink,
              bool* network_failure = nullptr,
              std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(),
              const char* too_large = nullptr) const;
  Result<std::string> Small(std::string_view name, std::size_t limit) const;
  Result<std::string> FetchReceipt() const;
  Result<std::string> ReadReceipt(const std::filesystem::path& file) const;
  Result<Catalog> ReadCatalog(std::string_view receipt, bool installed) const;
  Result<Catalog> Verify(std::string_view catalog, std::string_view signature,
                         bool installed) const;
  bool TrustedSigner(const std::string& digest, bool installed) const;

  // Set by preparation.
  std::string PostgresMajor;
  std::optional<Catalog> Selected;

 private:
  Distribution() = default;
  std::filesystem::path root_;
  std::string source_;
  std::string channel_;
  std::string pin_;
  bool local_ = false;
  std::shared_ptr<StopSignal> stop_;
  DistributionSettings settings_;
};

// The receipt text: a JSON array of the standard Base64 of both files.
std::string make_receipt(std::string_view catalog, std::string_view signature);

}  // namespace qx::helper
