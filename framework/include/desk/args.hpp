#pragma once
// Reading a page call's arguments by key, with the argument-error texts the page receives.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desk/command.hpp"
#include "desk/expected.hpp"

namespace desk {

// "invalid args `KEY` for command `COMMAND`: REASON"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// How the argument reader names a value that came where another type was expected:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"abc\"", "map",
// "sequence".
std::string describe_json_value(const nlohmann::json& value);

// The text under `key` of the call's argument object. Errors: the key is absent ("command CMD
// missing required key KEY"), or its value is not a string ("invalid type: DESCRIPTION,
// expected a string"), each wrapped by invalid_args_text.
Expected<std::string> arg_string(const Invocation& call, std::string_view key);

// Like arg_string, but an absent key and a null value both give nothing.
Expected<std::optional<std::string>> arg_optional_string(const Invocation& call, std::string_view key);

}  // namespace desk
