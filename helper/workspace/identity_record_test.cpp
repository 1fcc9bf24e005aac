// The identity record's exact shape: members in their order, nulls kept, and a record that
// differs in shape refused rather than half read.
#include "helper/workspace/identity_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qx::helper {
namespace {

// maintenance_backup stays unset so that the null form is covered too. The protected members can
// be arbitrary text, since reading a record does not reveal them.
Identity sample() {
  Identity r;
  r.id = std::string(32, 'a');
  r.sid = "1001";
  r.admin = "UVhQMQ==";
  r.app = "UVhQMg==";
  r.django = "UVhQMw==";
  r.major = "15";
  r.initialized = true;
  r.schema_epoch = 1;
  r.backend_sequence = 7;
  r.backend_digest = std::string(64, 'F');
  r.migrated_digest = std::string(64, 'F');
  r.migration_history = std::string(64, 'e');
  return r;
}

TEST(IdentityRecord, IsWrittenInItsOrderAndReadBack) {
  const std::string text = write_identity(sample());
  // The first 64 characters run through id and sid up to the first character of admin's value,
  // which pins the order of the leading members.
  EXPECT_EQ(text.substr(0, 64),
            R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","sid":"1001","admin":"U)");
  EXPECT_NE(text.find(R"("maintenanceBackup":null,"backendSequence":7,)"), std::string::npos);
  auto back = read_identity(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // Comparing the rewritten text checks all members and their order at once.
  EXPECT_EQ(write_identity(*back), text);
  EXPECT_FALSE(back->maintenance_backup.has_value());
}

TEST(IdentityRecord, AnotherShapeIsRefused) {
  const auto base = nlohmann::ordered_json::parse(write_identity(sample()));
  std::vector<std::pair<const char*, nlohmann::ordered_json>> cases;
  auto missing = base;
  missing.erase("migrationHistory");
  cases.emplace_back("member missing", missing);
  auto extra = base;
  extra["extra"] = 1;
  cases.emplace_back("member added", extra);
  auto wrong_type = base;
  wrong_type["initialized"] = "true";
  cases.emplace_back("text for a boolean", wrong_type);
  auto wide = base;
  // This is 2^32, whose low 32 bits are zero: narrowed without a range check it would pass as
  // epoch 0.
  wide["schemaEpoch"] = 4294967296LL;
  cases.emplace_back("epoch beyond 32 bits", wide);
  nlohmann::ordered_json reordered;
  reordered["sid"] = base["sid"];
  // With sid moved ahead of id, the count, names and values are unchanged, so only the position
  // check can refuse this record.
  for (const auto& [k, v] : base.items())
    if (k != "sid") reordered[k] = v;
  cases.emplace_back("members out of order", reordered);
  for (const auto& [name, value] : cases) EXPECT_FALSE(read_identity(value.dump()).ok()) << name;
  // A complete record followed by one stray character must fail as well.
  EXPECT_FALSE(read_identity(write_identity(sample()) + "x").ok());
}

TEST(IdentityRecord, SecretsAreSixtyFourLowerHexDigitsAndDiffer) {
  const auto a = Secret(), b = Secret();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two equal 256-bit random values are too unlikely to make this check unstable.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace qx::helper
