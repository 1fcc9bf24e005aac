/*
 * Fetches the signed component catalog from a local folder or a feed address and yields it only
 * after its signature and rules have been checked. FetchReceipt reads the catalog and its
 * signature through Small and Open and packs both into one receipt; ReadReceipt loads such a
 * receipt from disk. ReadCatalog unpacks either kind and hands the bytes to Verify. Objects come
 * from create, which settles the source, channel and signer pin that the later calls rely on.
 */
#include "helper/distribution/distribution.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <span>
#include <vector>

#include "common/base64.h"
#include "common/strict_json.h"
#include "common/system_error.h"
#include "common/url.h"
#include "config/build_settings.h"
#include "helper/distribution/signature.h"
#include "helper/runtime_paths.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

// 16 MiB, the bound given to the JSON parser for the receipt and for the catalog inside it.
constexpr std::size_t kJsonLimit = 16777216;
constexpr std::size_t kSmallPiece = 8192;
constexpr std::size_t kStreamPiece = 131072;

// Built-in digests of the development signing certificates, trusted only for receipts
// already accepted on the development channel.
constexpr std::string_view kDevelopmentSigners[] = {
    "6A1F1B0C2D3E4F5061728394A5B6C7D8E9FA0B1C2D3E4F5061728394A5B6C7D8",
    "0F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F0"};

bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

DistributionSettings default_distribution_settings() {
  DistributionSettings settings;
  // If the built-in address does not parse, the host keeps the default of the settings.
  if (auto url = parse_url(qx::build::kFeedUrl)) settings.download_host = url->host;
  return settings;
}

// Base64 preserves the exact bytes that were signed, which JSON text could not do for a binary
// signature. The order, catalog first and signature second, is what ReadCatalog expects.
std::string make_receipt(std::string_view catalog, std::string_view signature) {
  const auto bytes = [](std::string_view s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                                          s.size());
  };
  nlohmann::ordered_json receipt = nlohmann::ordered_json::array(
      {base64_encode(bytes(catalog)), base64_encode(bytes(signature))});
  return receipt.dump();
}

// Refuses a bad pin before looking at the source. `stop` must not be null, since Open dereferences
// it on each call.
Result<Distribution> Distribution::create(const fs::path& root, std::string_view source,
                                          std::string_view channel, std::string_view pin,
                                          std::shared_ptr<StopSignal> stop,
                                          DistributionSettings settings) {
  Distribution d;
  d.root_ = root;
  d.channel_ = std::string(channel);
  d.stop_ = std::move(stop);
  d.settings_ = std::move(settings);
  std::string_view trimmed = source;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\'))
    trimmed.remove_suffix(1);
  d.source_ = std::string(trimmed);
  // One leading slash means a local folder, while "//host/x" goes on to the URL checks. A source
  // of "/" is trimmed to nothing, which is why the root is put back below.
  d.local_ = source.starts_with("/") && !source.starts_with("//");
  if (!is_hex64(pin)) return fail(kNoSigningKey);
  d.pin_ = std::string(pin);
  if (d.local_) {
    auto folder = FilePath(d.source_.empty() ? "/" : d.source_);
    if (!folder) return std::move(folder).take_error();
    d.source_ = folder->string();
    return d;
  }
  auto url = parse_url(source);
  if (!url) return fail("The runtime feed address is not a URL.");
  const bool plain = !url->has_userinfo && !url->query && !url->fragment;
  // Plain http is accepted only for the development channel on the loopback address, with any port
  // and path. Published channels need https, the configured host, no explicit port and an exact
  // path, for beta "/desktop-v2/beta/linux-x64".
  const bool development =
      channel == "development" && url->scheme == "http" && url->host == "127.0.0.1";
  const bool published = (channel == "beta" || channel == "stable") && url->scheme == "https" &&
                         !url->port && url->host == d.settings_.download_host &&
                         url->path == "/desktop-v2/" + std::string(channel) + "/" + kTarget;
  if (!plain || !(development || published)) return fail(kUnrecognisedFeed);
  return d;
}

// Streams one named file into `sink`, starting at `offset`. `limit` and `too_large` act only on a
// local file; for a feed the sink itself has to stop an oversized answer, as the one in Small
// does. `network_failure` may be null and stays false for local errors and for a cancellation seen
// before the read.
Status Distribution::Open(std::string_view name, std::int64_t offset, const FeedSink& sink,
                          bool* network_failure, std::uint64_t limit, const char* too_large) const {
  bool network = false;
  if (network_failure) *network_failure = false;
  if (stop_->cancelled()) return fail(kCancelled);
  if (!local_) {
    auto read = read_feed_url(source_ + "/" + std::string(name), offset, sink, *stop_,
                              settings_.feed, &network);
    if (network_failure) *network_failure = network;
    return read;
  }
  const fs::path file = fs::path(source_) / std::string(name);
  auto opened = OpenToRead(file, limit, nullptr, too_large);
  if (!opened) return std::move(opened).take_error();
  const UniqueFd fd = std::move(opened->fd);
  if (offset > 0 && ::lseek(fd.get(), offset, SEEK_SET) < 0) return system_error(errno);
  // The argument tells the sink whether data continues after an offset or begins from nothing.
  if (auto started = sink.start(offset > 0); !started) return started;
  std::vector<char> buffer(kStreamPiece);
  for (;;) {
    if (stop_->cancelled()) return fail(kCancelled);
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) return success();
    if (auto written = sink.data({buffer.data(), static_cast<std::size_t>(n)}); !written)
      return written;
  }
}

Result<std::string> Distribution::Small(std::string_view name, std::size_t limit) const {
  std::string collected;
  FeedSink sink;
  // Each start empties the text, so a read that begins again does not leave earlier bytes in
  // front.
  sink.start = [&](bool) {
    collected.clear();
    return success();
  };
  sink.data = [&](std::span<const char> piece) -> Status {
    // Pieces of at most 8,192 bytes, the cancellation checked before each one.
    while (!piece.empty()) {
      if (stop_->cancelled()) return fail(kCancelled);
      const std::size_t n = std::min(piece.size(), kSmallPiece);
      // Tested before appending, so the collected text never grows past the limit; a file of
      // exactly `limit` bytes passes.
      if (collected.size() + n > limit) return fail(kManifestTooLarge);
      collected.append(piece.data(), n);
      piece = piece.subspan(n);
    }
    return success();
  };
  if (auto read = Open(name, 0, sink, nullptr, limit, kManifestTooLarge); !read)
    return std::move(read).take_error();
  return collected;
}

Result<std::string> Distribution::FetchReceipt() const {
  auto catalog = Small("manifest.json", kManifestLimit);
  if (!catalog) return catalog;
  auto signature = Small("manifest.p7s", kSignatureLimit);
  if (!signature) return signature;
  return make_receipt(*catalog, *signature);
}

// Returns the raw text without judging it; the caller has to pass it to ReadCatalog before using
// anything in it.
Result<std::string> Distribution::ReadReceipt(const fs::path& file) const {
  auto opened = OpenToRead(file, kReceiptLimit, kInvalidReceipt);
  if (!opened) return std::move(opened).take_error();
  const UniqueFd fd = std::move(opened->fd);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The size is counted again while reading, because a file can grow after it was opened.
    if (text.size() > kReceiptLimit) return fail(kInvalidReceipt);
  }
  return text;
}

// Accepts exactly two strings in an array. The views passed to Verify point into the decoded
// buffers, which live until it returns; the resulting catalog owns its own strings.
Result<Catalog> Distribution::ReadCatalog(std::string_view receipt, bool installed) const {
  auto parsed = parse_strict_json(receipt, kJsonLimit, "The signed receipt");
  if (!parsed) return std::move(parsed).take_error();
  if (!parsed->is_array() || parsed->size() != 2 || !(*parsed)[0].is_string() ||
      !(*parsed)[1].is_string())
    return fail(kInvalidReceipt);
  auto catalog = base64_decode((*parsed)[0].get<std::string>());
  auto signature = base64_decode((*parsed)[1].get<std::string>());
  if (!catalog || !signature) return fail("The signed receipt is not valid Base64.");
  return Verify(
      std::string_view(reinterpret_cast<const char*>(catalog->data()), catalog->size()),
      std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()),
      installed);
}

Result<Catalog> Distribution::Verify(std::string_view catalog_bytes, std::string_view signature,
                                     bool installed) const {
  // One reading of the clock serves both the signature check and the expiry, so the two cannot
  // disagree about the time.
  const std::int64_t now = now_seconds();
  // The signature is checked on the raw bytes before they are parsed, so unsigned content does not
  // reach the catalog parser.
  if (auto verified = verify_detached_signature(
          catalog_bytes, signature,
          [&](const std::string& digest) { return TrustedSigner(digest, installed); }, installed,
          now);
      !verified)
    return std::move(verified).take_error();
  auto json = parse_strict_json(catalog_bytes, kJsonLimit, "The component catalog");
  if (!json) return std::move(json).take_error();
  if (json->is_null()) return fail(kInvalidCatalog);
  auto catalog = catalog_from_json(*json);
  if (!catalog) return catalog;
  if (auto valid = validate_catalog(*catalog, channel_, installed, now); !valid)
    return std::move(valid).take_error();
  return catalog;
}

bool Distribution::TrustedSigner(const std::string& digest, bool installed) const {
  // The pin may be given in either letter case, so both sides are raised first. The built-in list
  // is compared as written and needs an upper-case digest.
  if (upper(digest) == upper(pin_)) return true;
  if (!installed || channel_ != "development") return false;
  return std::find(std::begin(kDevelopmentSigners), std::end(kDevelopmentSigners), digest) !=
         std::end(kDevelopmentSigners);
}

}  // namespace qx::helper
