/*
 * Turns JSON text into `Index` and `Account` values and back. Reading takes two passes: parse_tree
 * builds the text into a `Node` tree, then a reader walks that tree, checks types, lengths and
 * repeated or missing fields, and copies the values out. The first failure ends the read, so a
 * caller gets a complete value or an error. Object and array forms share one field numbering, set
 * by `kAccountFields` and followed by read_field. Writing goes through nlohmann's ordered_json,
 * which keeps keys in the order they are inserted.
 */
#include "src/desktop_session/account_record.h"

#include <array>
#include <utility>
#include <vector>

namespace qx {
namespace {

// Counts arrays and objects together. TreeBuilder::open refuses a container when 128 are already
// open, so level 128 still parses and level 129 fails.
constexpr int kMaxDepth = 128;
// These two positions must stay in step with `kAccountFields`: read_account lets just these fields
// be absent from the object form. The array form has no such exception, because its length is
// fixed.
constexpr int kWorkspaceField = 9;
constexpr int kResumeIdField = 15;

// The position in this table is the field number that account_field_index returns, read_field
// switches on and the array form uses as its index. Adding or moving a field means changing the
// table, `kAccountFieldCount`, that switch, the two constants above and serialize_account
// together.
constexpr std::array<std::string_view, kAccountFieldCount> kAccountFields = {
    "environment", "school",     "account",  "display",   "school_name",   "role",
    "logo",        "secret_ref", "origin",   "workspace", "online_locked", "signed_out",
    "approved",    "eligible",   "recovery", "resume_id", "lease",         "synced"};

// A parsed JSON value that keeps every member of an object, repeated keys included, so that
// the record rules can tell a repeated field from a repeated entry.
struct Member;
// `type` decides which other member holds the value; the rest keep their defaults. `kSigned` and
// `kFloat` nodes carry no number, because no reader here accepts one. `Member` is still incomplete
// at this point, which std::vector permits for its element type.
struct Node {
  enum class Type { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::uint64_t number = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;
};
// A pair of std::pair would need Node complete inside its own definition.
struct Member {
  std::string key;
  Node value;
};

// Both integer types give the same word, so a lease of -1 is reported as "Invalid type: integer,
// expected an unsigned 64-bit integer."
const char* type_name(const Node& n) {
  switch (n.type) {
    case Node::Type::kNull:
      return "null";
    case Node::Type::kBool:
      return "boolean";
    case Node::Type::kUnsigned:
    case Node::Type::kSigned:
      return "integer";
    case Node::Type::kFloat:
      return "floating point";
    case Node::Type::kString:
      return "string";
    case Node::Type::kArray:
      return "sequence";
    case Node::Type::kObject:
      return "map";
  }
  return "value";
}

Error invalid_type(const Node& n, std::string_view expected) {
  return fail("Invalid type: " + std::string(type_name(n)) + ", expected " + std::string(expected) +
              ".");
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return fail("Invalid length " + std::to_string(length) + ", expected " + std::string(expected) +
              ".");
}

// Builds a Node tree through nlohmann's event parser, limiting the nesting depth.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Keeps only a reference, so the root node must outlive the builder.
  explicit TreeBuilder(Node& root) : root_(root) {}

  bool null() override { return leaf(Node{}); }
  bool boolean(bool v) override {
    Node n{Node::Type::kBool};
    n.boolean = v;
    return leaf(std::move(n));
  }
  // The parser comes here for integers written with a minus sign, -0 included. Keeping the type
  // alone is enough for read_u64 to refuse them.
  bool number_integer(number_integer_t) override { return leaf(Node{Node::Type::kSigned}); }
  bool number_unsigned(number_unsigned_t v) override {
    Node n{Node::Type::kUnsigned};
    n.number = v;
    return leaf(std::move(n));
  }
  // An integer too large for 64 bits arrives here as well: 18446744073709551616 becomes a `kFloat`
  // node, which read_u64 then refuses.
  bool number_float(number_float_t, const string_t&) override {
    return leaf(Node{Node::Type::kFloat});
  }
  bool string(string_t& v) override {
    Node n{Node::Type::kString};
    n.text = std::move(v);
    return leaf(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::Type::kObject); }
  // A key arrives before its value and waits in `pending_key_` until add moves it into the new
  // member. Nested objects can share the one string, since add has used the outer key before the
  // first inner key arrives.
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Type::kArray); }
  bool end_array() override { return close(); }
  // Returning false stops the parser; the stored text becomes the error that parse_tree reports.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    error_ = "Malformed JSON near byte " + std::to_string(position) + ".";
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Puts the node under the innermost open container, or makes it the root when none is open, and
  // returns the address where it now lives so that open can push it.
  Node* add(Node n) {
    if (open_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node& parent = *open_.back();
    if (parent.type == Node::Type::kArray) {
      parent.items.push_back(std::move(n));
      return &parent.items.back();
    }
    parent.members.push_back(Member{std::move(pending_key_), std::move(n)});
    return &parent.members.back().value;
  }
  bool leaf(Node n) {
    add(std::move(n));
    return true;
  }
  bool open(Node::Type type) {
    if (static_cast<int>(open_.size()) >= kMaxDepth) {
      error_ = "Recursion limit exceeded.";
      return false;
    }
    // These pointers survive vector growth because an open container is the last child of its
    // parent, and the parent gains no other child until close pops it. Adding to an outer
    // container while an inner one is open could leave a dangling pointer here.
    open_.push_back(add(Node{type}));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Node& root_;
  std::vector<Node*> open_;
  std::string pending_key_;
  // Stays empty when parsing ends by an exception rather than by parse_error or the depth limit;
  // parse_tree then uses its general message.
  std::string error_;
};

Result<Node> parse_tree(std::string_view text) {
  // A byte-order mark is not JSON whitespace; the parser would skip it silently.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail("Expected a JSON value at byte 0.");
  // The parser takes a raw NUL for the end of the text and would ignore whatever follows.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail("Malformed JSON near byte " + std::to_string(nul) + ".");
  Node root;
  TreeBuilder builder(root);
  bool parsed = false;
  try {
    // The final `true` asks for strict parsing: anything but whitespace after the first value is
    // an error. An exception on the way, such as a failed allocation, is turned into an ordinary
    // parse failure.
    parsed = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) return fail(builder.error().empty() ? "Malformed JSON." : builder.error());
  return root;
}

Status read_text(const Node& n, std::string& out) {
  if (n.type != Node::Type::kString) return invalid_type(n, "a string");
  out = n.text;
  return success();
}

// Null and an absent key end the same way, as an empty optional; an empty string stays a present
// value.
Status read_optional_text(const Node& n, std::optional<std::string>& out) {
  if (n.type == Node::Type::kNull) {
    out.reset();
    return success();
  }
  if (n.type != Node::Type::kString) return invalid_type(n, "a string or null");
  out = n.text;
  return success();
}

Status read_bool(const Node& n, bool& out) {
  if (n.type != Node::Type::kBool) return invalid_type(n, "a boolean");
  out = n.boolean;
  return success();
}

Status read_u64(const Node& n, std::uint64_t& out) {
  if (n.type != Node::Type::kUnsigned) return invalid_type(n, "an unsigned 64-bit integer");
  out = n.number;
  return success();
}

// Serves both record forms, so a type rule changed here holds for objects and arrays alike. The
// error after the switch is reached only by a number outside 0..17, which read_account does not
// pass.
Status read_field(Account& a, int field, const Node& n) {
  switch (field) {
    case 0:
      return read_text(n, a.environment);
    case 1:
      return read_text(n, a.school);
    case 2:
      return read_text(n, a.account);
    case 3:
      return read_text(n, a.display);
    case 4:
      return read_text(n, a.school_name);
    case 5:
      return read_text(n, a.role);
    case 6:
      return read_text(n, a.logo);
    case 7:
      return read_text(n, a.secret_ref);
    case 8:
      return read_text(n, a.origin);
    case 9:
      return read_optional_text(n, a.workspace);
    case 10:
      return read_bool(n, a.online_locked);
    case 11:
      return read_bool(n, a.signed_out);
    case 12:
      return read_bool(n, a.approved);
    case 13:
      return read_bool(n, a.eligible);
    case 14:
      return read_bool(n, a.recovery);
    case 15:
      return read_optional_text(n, a.resume_id);
    case 16:
      return read_u64(n, a.lease);
    case 17:
      return read_u64(n, a.synced);
  }
  return fail("Unknown field.");
}

// Accepts a record as an object with named fields or as an array in field-number order. The array
// must have exactly 18 elements, with null standing for an empty workspace or resume_id.
Result<Account> read_account(const Node& n) {
  Account a;
  if (n.type == Node::Type::kArray) {
    constexpr std::string_view kExpected = "struct Account with 18 elements";
    if (n.items.size() != kAccountFieldCount) return invalid_length(n.items.size(), kExpected);
    for (int i = 0; i < kAccountFieldCount; ++i)
      if (auto s = read_field(a, i, n.items[i]); !s) return std::move(s).take_error();
    return a;
  }
  if (n.type != Node::Type::kObject) return invalid_type(n, "struct Account");
  std::array<bool, kAccountFieldCount> seen{};
  for (const auto& [key, value] : n.members) {
    const auto field = account_field_index(key);
    // Unknown keys are dropped whatever their type, but parse_tree has already required their
    // values to be well formed and within the depth limit.
    if (!field) continue;
    if (seen[*field]) return fail("Duplicate field " + key + ".");
    seen[*field] = true;
    if (auto s = read_field(a, *field, value); !s) return std::move(s).take_error();
  }
  // Runs in table order, so the first absent field is the one named: a record without "school" and
  // "lease" reports "school".
  for (int i = 0; i < kAccountFieldCount; ++i)
    if (!seen[i] && i != kWorkspaceField && i != kResumeIdField)
      return fail("Missing field " + std::string(kAccountFields[i]) + ".");
  return a;
}

// The keys are taken as they stand and not compared with account_key of the record. One unreadable
// record fails the whole map.
Result<std::map<AccountKey, Account>> read_entries(const Node& n) {
  if (n.type != Node::Type::kObject) return invalid_type(n, "a map");
  std::map<AccountKey, Account> entries;
  for (const auto& [key, value] : n.members) {
    auto account = read_account(value);
    if (!account) return std::move(account).take_error();
    entries.insert_or_assign(key, std::move(*account));  // a later repeat replaces the record
  }
  return entries;
}

Status read_index_field(Index& index, int field, const Node& n) {
  switch (field) {
    case 0:
      return read_u64(n, index.revision);
    case 1:
      return read_optional_text(n, index.last_account);
    // Takes field 2, the entries; read_index passes only 0, 1 and 2.
    default: {
      auto entries = read_entries(n);
      if (!entries) return std::move(entries).take_error();
      index.entries = std::move(*entries);
      return success();
    }
  }
}

// As with records, there is an object form and an array form. The object may leave out
// last_account, while the array needs all three elements, as in [1,null,{}].
Result<Index> read_index(const Node& n) {
  Index index;
  if (n.type == Node::Type::kArray) {
    if (n.items.size() != 3) return invalid_length(n.items.size(), "struct Index with 3 elements");
    for (int i = 0; i < 3; ++i)
      if (auto s = read_index_field(index, i, n.items[i]); !s) return std::move(s).take_error();
    return index;
  }
  if (n.type != Node::Type::kObject) return invalid_type(n, "struct Index");
  constexpr std::array<std::string_view, 3> kFields = {"revision", "last_account", "entries"};
  std::array<bool, 3> seen{};
  for (const auto& [key, value] : n.members) {
    int field = 0;
    while (field < 3 && kFields[field] != key) ++field;
    if (field == 3) continue;
    if (seen[field]) return fail("Duplicate field " + key + ".");
    seen[field] = true;
    if (auto s = read_index_field(index, field, value); !s) return std::move(s).take_error();
  }
  if (!seen[0]) return fail("Missing field revision.");
  if (!seen[2]) return fail("Missing field entries.");
  return index;
}

// The tree is local to this call, so a reader must copy what it returns and keep no reference into
// it.
template <class T, class F>
Result<T> read_whole(std::string_view text, F reader) {
  auto tree = parse_tree(text);
  if (!tree) return std::move(tree).take_error();
  return reader(*tree);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// For example "demo", "s1" and "a1" give "demo.s1.a1". The parts are not escaped or checked.
AccountKey account_key(const Account& a) {
  return a.environment + "." + a.school + "." + a.account;
}

std::optional<int> account_field_index(std::string_view key) {
  for (int i = 0; i < kAccountFieldCount; ++i)
    if (kAccountFields[i] == key) return i;
  return std::nullopt;
}

Result<Index> deserialize_account_index(std::string_view text) {
  return read_whole<Index>(text, read_index);
}

Result<Account> deserialize_account(std::string_view text) {
  return read_whole<Account>(text, read_account);
}

Result<std::map<AccountKey, Account>> deserialize_account_entries(std::string_view text) {
  return read_whole<std::map<AccountKey, Account>>(text, read_entries);
}

// The order of these assignments is the order of the keys in the written text.
nlohmann::ordered_json serialize_account(const Account& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["environment"] = a.environment;
  j["school"] = a.school;
  j["account"] = a.account;
  j["display"] = a.display;
  j["school_name"] = a.school_name;
  j["role"] = a.role;
  j["logo"] = a.logo;
  j["secret_ref"] = a.secret_ref;
  j["origin"] = a.origin;
  j["workspace"] = optional_text(a.workspace);
  j["online_locked"] = a.online_locked;
  j["signed_out"] = a.signed_out;
  j["approved"] = a.approved;
  j["eligible"] = a.eligible;
  j["recovery"] = a.recovery;
  j["resume_id"] = optional_text(a.resume_id);
  j["lease"] = a.lease;
  j["synced"] = a.synced;
  return j;
}

Result<std::string> serialize_account_index(const Index& index) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["revision"] = index.revision;
  root["last_account"] = optional_text(index.last_account);
  // The reference points into `root`, so no further key may be added to `root` while it is in use:
  // ordered_json keeps its members in a vector, which may move them as it grows.
  auto& entries = root["entries"] = nlohmann::ordered_json::object();
  for (const auto& [key, account] : index.entries) entries[key] = serialize_account(account);
  try {
    // An indent of -1 gives compact text, and `false` leaves non-ASCII characters unescaped. The
    // strict handler throws on invalid UTF-8 instead of replacing or dropping bytes.
    return root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception&) {
    return fail("The index holds text that is not valid UTF-8.");
  }
}

}  // namespace qx
