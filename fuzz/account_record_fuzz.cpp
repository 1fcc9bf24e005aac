// The saved-account records: the decrypted index, one record, and an entries object. What
// is read must be written back and read again unchanged, so a saved account is never lost.
#include "fuzz/fuzz_check.h"
#include "src/desktop_session/account_record.h"

using namespace qx;
using namespace qx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text = text_of(data + 1, size - 1);
  const bool whole = text.find('\0') == std::string_view::npos;
  switch (data[0] % 3) {
    case 0: {
      auto index = deserialize_account_index(text);
      if (!index) return 0;
      expect(whole, "an accepted text is one whole JSON value");
      auto written = serialize_account_index(*index);
      expect(written.ok(), "a read index can be written back");
      auto back = deserialize_account_index(*written);
      expect(back.ok() && *back == *index, "a written index reads back equal");
      break;
    }
    case 1: {
      auto account = deserialize_account(text);
      if (!account) return 0;
      expect(whole, "an accepted text is one whole JSON value");
      Index index;
      index.revision = 1;
      index.entries[account_key(*account)] = *account;
      auto written = serialize_account_index(index);
      expect(written.ok(), "a read record can be written back");
      auto back = deserialize_account(serialize_account(*account).dump());
      expect(back.ok() && *back == *account, "a written record reads back equal");
      break;
    }
    default: {
      auto entries = deserialize_account_entries(text);
      if (!entries) return 0;
      expect(whole, "an accepted text is one whole JSON value");
      Index index;
      index.revision = 1;
      index.entries = *entries;
      auto written = serialize_account_index(index);
      expect(written.ok(), "read entries can be written back");
      auto back = deserialize_account_index(*written);
      expect(back.ok() && back->entries == *entries, "written entries read back equal");
    }
  }
  return 0;
}
