// The signed receipt of an accepted catalog, as the helper reads it back from its cache: a
// JSON array of the Base64 catalog and its detached CMS signature, verified against the pin.
#include <unistd.h>

#include <filesystem>

#include "common/strict_json.h"
#include "fuzz/fuzz_check.h"
#include "helper/distribution/distribution.h"
#include "helper/distribution/signature.h"

using namespace qx;
using namespace qx::helper;
using namespace qx::fuzz;
namespace fs = std::filesystem;

namespace {

// The SHA-256 of the certificate that signed the seed receipts (its key was not kept).
constexpr char kSeedSigner[] = "6C74411164CF0D0BF68486AAF047D9885162D8B900359E26B9B9349BE20DBD4B";

const Distribution& distribution() {
  static const Distribution made = [] {
    const fs::path root =
        fs::temp_directory_path() / ("qx-fuzz-receipt-" + std::to_string(::getpid()));
    auto d = Distribution::create(root, root.string() + "/feed", "stable", kSeedSigner,
                                  std::make_shared<StopSignal>());
    if (!d) broken("distribution: " + d.error());
    return std::move(*d);
  }();
  return made;
}

bool is_refusal(const std::string& e) {
  if (is_strict_json_refusal(e, "The signed receipt") ||
      is_strict_json_refusal(e, "The component catalog") ||
      e.starts_with("The runtime signature could not be decoded") ||
      e.starts_with("The runtime signature did not verify"))
    return e.ends_with(".");
  for (std::string_view k :
       {kInvalidReceipt, "The signed receipt is not valid Base64.", kSignerCount,
        kUntrustedSignature, kInvalidCatalog, kIncompatible, kNotesTooLong, kInvalidDesktopPackage,
        kIncompleteSet, kInvalidComponent, kUnsafePath, kUnexpectedFile,
        "The component catalog holds a value of the wrong type.",
        "The catalog's expiry is not a date and time.",
        "A catalog version is not a version number."})
    if (e == k) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view receipt = text_of(data, size);
  for (bool installed : {true, false}) {
    auto catalog = distribution().ReadCatalog(receipt, installed);
    if (!catalog) {
      expect(is_refusal(catalog.error()), "unknown refusal: " + catalog.error());
      continue;
    }
    // Accepted: written again as a receipt of the same two files, it reads back the same.
    auto parsed = parse_strict_json(receipt, receipt.size(), "x");
    expect(parsed.ok() && parsed->is_array() && parsed->size() == 2, "a receipt is two texts");
    expect(catalog->channel == "stable", "the catalog is for the channel");
  }
  return 0;
}
