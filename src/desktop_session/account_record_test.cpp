/*
 * Checks the reader and writer of account records, mostly through deserialize_account_index, so
 * that a rule for one record is seen to decide the fate of the whole index. The helpers start from
 * one complete record, change or remove a single member as raw text and wrap the result in an
 * index under the key "k". The table-driven cases cover field types and broken shapes; the tests
 * after them cover array forms, repeated keys, the depth limit and exact written text.
 */
#include "src/desktop_session/account_record.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

using nlohmann::ordered_json;

// A complete record as the system writes it, in object form.
ordered_json record() {
  // The member order matters: ArrayFormsAreReadInDeclarationOrder turns these values into an array
  // by position, and the expected texts rely on neighbouring keys.
  return ordered_json::parse(R"({
    "environment": "production", "school": "0b6c1a7e-3f1d-4a53-9c2e-8d1f0a4b5c6d",
    "account": "1c7d2b8f-4e2a-4b64-8d3f-9e2a1b5c6d7e", "display": "Ada", "school_name": "Hill",
    "role": "teacher", "logo": "", "secret_ref": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
    "origin": "https://hill.school.test", "workspace": "5d8e3c9a-5f3b-4c75-9e4a-0f3b2c6d7e8f",
    "online_locked": false, "signed_out": false, "approved": true, "eligible": true,
    "recovery": false, "resume_id": null, "lease": 10, "synced": 5})");
}

// The map key "k" is deliberately no real account key; the reader does not compare it with the
// record's fields.
std::string index_with(const std::string& account_json) {
  return R"({"revision":3,"last_account":null,"entries":{"k":)" + account_json + "}}";
}

// Replaces (or, with an empty value, removes) one member of the record.
std::string record_with(const std::string& key, const std::string& raw_value) {
  // The value is spliced in as text, not set through ordered_json, so that a test can use JSON the
  // library could not hold or would rewrite, such as "[1,}" or 18446744073709551616.
  ordered_json r = record();
  if (raw_value.empty()) {
    r.erase(key);
    return r.dump();
  }
  // Null acts as a placeholder. For "lease" and "-1", the dump contains "lease":null, and that
  // piece becomes "lease":-1. A key the record lacks, such as "extra", is appended at the end
  // first, so the marker is always found.
  r[key] = nullptr;
  std::string text = r.dump();
  const std::string marker = "\"" + key + "\":null";
  return text.replace(text.find(marker), marker.size(), "\"" + key + "\":" + raw_value);
}

// Checks the first and last numbers and one between, and that neither letter case nor a trailing
// space is forgiven.
TEST(AccountRecord, FieldIndexIsExact) {
  EXPECT_EQ(account_field_index("environment"), 0);
  EXPECT_EQ(account_field_index("secret_ref"), 7);
  EXPECT_EQ(account_field_index("synced"), 17);
  EXPECT_FALSE(account_field_index("Environment"));
  EXPECT_FALSE(account_field_index("lease "));
  EXPECT_FALSE(account_field_index(""));
}

// One changed member and whether the index should still be readable; `name` becomes the suffix of
// the test's name.
struct FieldCase {
  const char* name;
  std::string key;
  std::string value;  // raw JSON; empty removes the key
  bool accepted;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case as key=value
// instead of raw bytes.
void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << c.key << "=" << c.value;
}

class RecordFieldRules : public ::testing::TestWithParam<FieldCase> {};

// The single record is the only thing that varies, so a refusal here means the changed field made
// the whole index unreadable.
TEST_P(RecordFieldRules, AppliesToTheWholeIndex) {
  const auto& c = GetParam();
  auto index = deserialize_account_index(index_with(record_with(c.key, c.value)));
  EXPECT_EQ(index.ok(), c.accepted) << (index.ok() ? "" : index.error());
}

// Three groups share this table: absent keys, where only workspace and resume_id may be missing;
// wrong JSON types, including lease values that are numbers but not unsigned integers; and odd
// values of the right type, such as "moon" or a one-character logo, which must be accepted.
// "Lease" with a capital is an unknown key, so its string value does no harm while the real
// "lease" is still there.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordFieldRules,
    ::testing::Values(FieldCase{"LeaseMissing", "lease", "", false},
                      FieldCase{"EnvironmentMissing", "environment", "", false},
                      FieldCase{"ApprovedMissing", "approved", "", false},
                      FieldCase{"WorkspaceMissing", "workspace", "", true},
                      FieldCase{"ResumeIdMissing", "resume_id", "", true},
                      FieldCase{"LeaseMinusOne", "lease", "-1", false},
                      FieldCase{"LeaseMinusZero", "lease", "-0", false},
                      FieldCase{"LeaseFraction", "lease", "1.0", false},
                      FieldCase{"LeaseExponent", "lease", "1e3", false},
                      FieldCase{"LeaseAsString", "lease", "\"1\"", false},
                      FieldCase{"LeaseMax", "lease", "18446744073709551615", true},
                      FieldCase{"LeaseAboveMax", "lease", "18446744073709551616", false},
                      FieldCase{"ApprovedOne", "approved", "1", false},
                      FieldCase{"ApprovedString", "approved", "\"true\"", false},
                      FieldCase{"DisplayNull", "display", "null", false},
                      FieldCase{"DisplayNumber", "display", "5", false},
                      FieldCase{"WorkspaceNumber", "workspace", "5", false},
                      FieldCase{"ResumeIdEmpty", "resume_id", "\"\"", true},
                      FieldCase{"OddEnvironment", "environment", "\"moon\"", true},
                      FieldCase{"SchoolNotUuid", "school", "\"not-a-uuid\"", true},
                      FieldCase{"ShortSecretRef", "secret_ref", "\"abcdefghij\"", true},
                      FieldCase{"OneCharLogo", "logo", "\"x\"", true},
                      FieldCase{"UnknownNested", "extra", R"({"a":[1,{"b":[true,null]}]})", true},
                      FieldCase{"UnknownCapitalised", "Lease", "\"anything\"", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The first search ties "workspace":null to its place right after origin; the second, with its
// closing brace, shows that synced ends the record.
TEST(AccountRecord, MissingOptionalsReadAsNoneAndAreWrittenAsNull) {
  ordered_json r = record();
  r.erase("workspace");
  r.erase("resume_id");
  auto index = deserialize_account_index(index_with(r.dump()));
  ASSERT_TRUE(index.ok()) << index.error();
  const Account& a = index->entries.at("k");
  EXPECT_FALSE(a.workspace);
  EXPECT_FALSE(a.resume_id);
  auto written = serialize_account_index(*index);
  ASSERT_TRUE(written.ok());
  EXPECT_NE(written->find(R"("origin":"https://hill.school.test","workspace":null,)"),
            std::string::npos);
  EXPECT_NE(written->find(R"("resume_id":null,"lease":10,"synced":5})"), std::string::npos);
}

// Each text must fail as a whole. In the first case entry "a" is valid and only "b" lacks its
// lease, so success would mean a partial index had been returned. The repeated field is made by
// cutting the record's closing brace and appending a second "display". The NUL case adds the byte
// by hand and follows it with a second valid index, which must not be silently ignored.
TEST(AccountRecord, ShapeErrorsMakeTheWholeIndexUnreadable) {
  const std::string good = record().dump();
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"second entry lacks lease", R"({"revision":1,"last_account":null,"entries":{"a":)" + good +
                                       R"(,"b":)" + record_with("lease", "") + "}}"},
      {"repeated field", index_with(good.substr(0, good.size() - 1) + R"(,"display":"Bo"})")},
      {"malformed unknown value", index_with(record_with("extra", "[1,}"))},
      {"entries array", R"({"revision":1,"entries":[]})"},
      {"entries null", R"({"revision":1,"entries":null})"},
      {"revision missing", R"({"entries":{}})"},
      {"entries missing", R"({"revision":1})"},
      {"revision repeated", R"({"revision":1,"revision":2,"entries":{}})"},
      {"last_account number", R"({"revision":1,"last_account":4,"entries":{}})"},
      {"record as string", index_with("\"text\"")},
      {"trailing text", R"({"revision":1,"entries":{}} x)"},
      {"second value", R"({"revision":1,"entries":{}}{})"},
      {"byte order mark",
       "\xEF\xBB\xBF"
       R"({"revision":1,"entries":{}})"},
      {"invalid utf-8", index_with(record_with("display", "\"\xC3\x28\""))},
      {"lone surrogate escape", index_with(record_with("display", R"("\ud800")"))},
      {"index array of two", R"([1,null])"},
      {"index array of four", R"([1,null,{},0])"},
      {"empty text", ""},
      {"NUL and a second index",
       std::string(R"({"revision":1,"entries":{}})") + '\0' + R"({"revision":2,"entries":{}})"},
  };
  for (const auto& c : cases) {
    auto index = deserialize_account_index(c.text);
    EXPECT_FALSE(index.ok()) << c.name;
  }
  // The message must name the expected structure, not just fail.
  auto as_string = deserialize_account("\"text\"");
  ASSERT_FALSE(as_string.ok());
  EXPECT_NE(as_string.error().find("struct Account"), std::string::npos);
}

// Drops the keys of the record and keeps the values in order; reading that array must give the
// same account as the object form.
TEST(AccountRecord, ArrayFormsAreReadInDeclarationOrder) {
  const ordered_json object = record();
  ordered_json elements = ordered_json::array();
  for (const auto& [key, value] : object.items()) elements.push_back(value);
  auto account = deserialize_account(elements.dump());
  ASSERT_TRUE(account.ok()) << account.error();
  EXPECT_EQ(*account, *deserialize_account(record().dump()));

  // Tries 17 and 19 elements, one off the required 18 on either side.
  ordered_json shorter = elements;
  shorter.erase(shorter.end() - 1);
  auto short_result = deserialize_account(shorter.dump());
  ASSERT_FALSE(short_result.ok());
  EXPECT_EQ(short_result.error(), "Invalid length 17, expected struct Account with 18 elements.");
  ordered_json longer = elements;
  longer.push_back(0);
  EXPECT_FALSE(deserialize_account(longer.dump()).ok());
  // Element 3 is display, a plain string field, so null is refused there just as in the object
  // form.
  ordered_json null_display = elements;
  null_display[3] = nullptr;
  EXPECT_FALSE(deserialize_account(null_display.dump()).ok());

  // The index itself is an array here too: revision, last_account, entries. Its entries hold a
  // record in array form, so the two forms can be mixed.
  auto index = deserialize_account_index(R"([7,"k",{"k":)" + elements.dump() + "}]");
  ASSERT_TRUE(index.ok()) << index.error();
  EXPECT_EQ(index->revision, 7u);
  EXPECT_EQ(index->last_account, "k");
  EXPECT_EQ(index->entries.size(), 1u);
}

// Contrast with a repeated field inside a record, which is an error: a repeated entry key is
// allowed and replaces the earlier record whole.
TEST(AccountRecord, RepeatedEntryKeyKeepsTheLaterRecord) {
  const std::string text = R"({"revision":2,"entries":{"k":)" + record().dump() + R"(,"k":)" +
                           record_with("display", "\"Later\"") + "}}";
  auto index = deserialize_account_index(text);
  ASSERT_TRUE(index.ok()) << index.error();
  ASSERT_EQ(index->entries.size(), 1u);
  EXPECT_EQ(index->entries.at("k").display, "Later");
}

// "x.y.z" names no entry, and the reader and writer both keep it. Whitespace around the value is
// accepted and is absent from the written text.
TEST(AccountRecord, EmptyEntriesAndAStrayLastAccountRoundTrip) {
  auto index = deserialize_account_index(
      " \t\r\n{\"revision\":0,\"last_account\":\"x.y.z\","
      "\"entries\":{}} \n");
  ASSERT_TRUE(index.ok()) << index.error();
  EXPECT_TRUE(index->entries.empty());
  EXPECT_EQ(*serialize_account_index(*index),
            R"({"revision":0,"last_account":"x.y.z","entries":{}})");
}

// 125 arrays plus the three outer levels make exactly 128 and pass; 126 make 129 and fail. The
// innermost array is empty, so the brackets alone set the depth.
TEST(AccountRecord, NestingIsLimitedTo128Levels) {
  // The index and its entries object take two levels, the record a third.
  const auto nested = [](int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  EXPECT_TRUE(deserialize_account_index(index_with(record_with("extra", nested(125)))).ok());
  EXPECT_FALSE(deserialize_account_index(index_with(record_with("extra", nested(126)))).ok());
}

// The entries are inserted out of order on purpose; std::map puts them in byte order, with 0xC3
// after every ASCII letter. The text covers quotes, a backslash, control characters and non-ASCII
// letters, of which only the last, like the slash, must come out unescaped.
TEST(AccountRecord, EntriesAreWrittenInByteOrderWithExactText) {
  Index index;
  index.revision = 9;
  Account a = *deserialize_account(record().dump());
  a.display = "Quote \" back \\ line\nbreak tab\t bell\x07 slash / Zoë 学校";
  index.entries["staging.b"] = a;
  index.entries["production.a"] = a;
  index.entries["demo.c"] = a;
  index.entries["\xC3\xA9.x"] = a;  // a non-ASCII key sorts after every ASCII key
  index.last_account = "demo.c";
  auto text = serialize_account_index(index);
  ASSERT_TRUE(text.ok());
  const auto demo = text->find("\"demo.c\":{");
  const auto prod = text->find("\"production.a\":{");
  const auto staging = text->find("\"staging.b\":{");
  const auto accented = text->find("\"\xC3\xA9.x\":{");
  EXPECT_LT(demo, prod);
  EXPECT_LT(prod, staging);
  EXPECT_LT(staging, accented);
  EXPECT_NE(
      text->find(R"("display":"Quote \" back \\ line\nbreak tab\t bell\u0007 slash / Zoë 学校")"),
      std::string::npos);
  // With a start position of 0, rfind can match only at the beginning, so this is a prefix check.
  EXPECT_EQ(text->rfind(
                R"({"revision":9,"last_account":"demo.c","entries":{"demo.c":{"environment":)", 0),
            0u);
  auto back = deserialize_account_index(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, index);
}

// The reader drops "extra", so writing the index back loses it for good.
TEST(AccountRecord, UnknownKeysAreGoneAfterTheNextWrite) {
  auto index = deserialize_account_index(index_with(record_with("extra", R"({"a":[1]})")));
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(serialize_account_index(*index)->find("extra"), std::string::npos);
}

// The byte 0xFF cannot occur in UTF-8, so the writer must return an error rather than throw or
// replace it.
TEST(AccountRecord, InvalidTextInMemoryFailsToWrite) {
  Index index;
  Account a;
  a.display = "\xFF";
  index.entries["k"] = a;
  EXPECT_FALSE(serialize_account_index(index).ok());
}

}  // namespace
}  // namespace qx
