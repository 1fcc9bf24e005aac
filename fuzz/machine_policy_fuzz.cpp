// The machine-policy reader over a key file of arbitrary bytes. A value is read only from a
// file that is one JSON object; anything else never permits.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/machine_policy.h"
#include "common/strict_json.h"
#include "fuzz/fuzz_check.h"

using namespace qx;
using namespace qx::fuzz;
namespace fs = std::filesystem;

namespace {

const fs::path& root() {
  static const fs::path made = [] {
    // Memory-backed when it can be: the key file is written for every input.
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // The process id keeps fuzzers running side by side from overwriting each other's key file.
    fs::path r = base / ("qx-fuzz-policy-" + std::to_string(::getpid()));
    fs::create_directories(r / "HKEY_LOCAL_MACHINE/SOFTWARE/Policies/QuillmarSchool");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root(), ec);
    });
    return r;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = text_of(data, size);
  {
    // The inner block closes the stream, so the bytes are in the file before the policy is read.
    // Truncating matters too, or the tail of a longer earlier input would remain.
    std::ofstream out(root() / "HKEY_LOCAL_MACHINE/SOFTWARE/Policies/QuillmarSchool/Desktop.json",
                      std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // An independent reading of the same bytes, against which each policy result is judged.
  const auto strict = parse_strict_json(text, 1 << 20, "The policy");
  for (auto name : {kAllowPersonalOfflineData, kHideSavedAccounts, kAllowRememberedUnlock}) {
    const PolicyReading reading = read_machine_policy(name, root());
    const bool permits = policy_permits(name, root());
    using Kind = PolicyReading::Kind;
    // The branches for a value and for an absent one dereference strict and rely on this check
    // coming first.
    if (reading.kind != Kind::kUnreadable)
      expect(strict.ok() && strict->is_object(), "only a key file that is one JSON object is read");
    if (reading.kind == Kind::kValue) {
      const auto& v = (*strict)[std::string(name)];
      // A value counts only as a non-negative integer: 1 is accepted, while -1, 1.0 and true are
      // not.
      expect(v.is_number_unsigned() && v.get<std::uint64_t>() == reading.value,
             "the value is the one written");
      // The permitting value is 0 for kHideSavedAccounts and 1 for the other two, so a 2 permits
      // under none of them.
      expect(permits == (reading.value == (name == kHideSavedAccounts ? 0u : 1u)),
             "only the permitting value permits");
    } else if (reading.kind == Kind::kAbsent) {
      expect(!strict->contains(std::string(name)) && permits, "an absent value permits");
    } else {
      expect(!permits, "an unreadable or mistyped value never permits");
    }
  }
  return 0;
}
