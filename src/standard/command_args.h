// The decoded argument object of one command call. Optional arguments that were missing
// or JSON null read as absent; keys a command does not know are dropped.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qx {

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

}  // namespace qx
