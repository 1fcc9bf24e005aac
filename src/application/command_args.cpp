/*
 * Checks a command's JSON arguments against its specs in their order, stops at the first that is
 * missing or of the wrong type, and keeps only declared keys.
 */
#include "src/application/command_args.h"

#include "common/json_text.h"

namespace qx {
namespace {

std::string argument_error_text(std::string_view command, const std::string& key,
                                const std::string& problem) {
  return "invalid args `" + key + "` for command `" + std::string(command) + "`: " + problem;
}

}  // namespace

Result<CommandArgs> decode_command_args(std::string_view command, const std::vector<ArgSpec>& args,
                                        const std::string& args_json) {
  const std::string name(command);
  const auto read = parse_json_text(args_json);
  // Unreadable text becomes JSON null, so it fails the object check below with the same message as
  // an array or a number.
  const nlohmann::json parsed = read ? *read : nlohmann::json();
  if (!parsed.is_object())
    return fail("invalid args for command `" + name + "`: expected an object");
  std::map<std::string, nlohmann::json> values;
  for (const ArgSpec& arg : args) {
    const auto it = parsed.find(arg.key);
    // Given {"a":null}, an optional `a` is left out of the result and a required `a` fails as
    // missing.
    if (it == parsed.end() || it->is_null()) {
      if (arg.required)
        return fail(argument_error_text(name, arg.key,
                                        "command " + name + " missing required key " + arg.key));
      continue;
    }
    // Nothing is converted: the string "true" does not fit kBool.
    const bool fits = arg.type == ArgType::kBool ? it->is_boolean() : it->is_string();
    if (!fits)
      return fail(argument_error_text(
          name, arg.key, arg.type == ArgType::kBool ? "expected a boolean" : "expected a string"));
    values.emplace(arg.key, *it);
  }
  return CommandArgs(std::move(values));
}

}  // namespace qx
