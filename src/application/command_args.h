// The decoded argument object of one command call, and its decoding from the JSON the page
// sent. Optional arguments that were missing or JSON null read as absent; keys a command does
// not know are dropped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qx {

enum class ArgType { kBool, kText };

struct ArgSpec {
  std::string key;
  ArgType type;
  bool required;
};

class CommandArgs {
 public:
  CommandArgs() = default;
  explicit CommandArgs(std::map<std::string, nlohmann::json> values) : values_(std::move(values)) {}

  std::optional<std::string> text(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end() || !it->second.is_string()) return std::nullopt;
    return it->second.get<std::string>();
  }
  std::optional<bool> flag(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end() || !it->second.is_boolean()) return std::nullopt;
    return it->second.get<bool>();
  }

 private:
  std::map<std::string, nlohmann::json> values_;
};

// Decodes `args_json` for the command `command` taking `args`; the failure is the
// framework's argument error text, which names the command and key but never quotes the JSON.
Result<CommandArgs> decode_command_args(std::string_view command, const std::vector<ArgSpec>& args,
                                        const std::string& args_json);

}  // namespace qx
