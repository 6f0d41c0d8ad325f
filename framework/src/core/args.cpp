/*
 * Reads string arguments of a command call out of its JSON args and builds the error texts for
 * when they are missing or of the wrong type. arg_string and arg_optional_string look the key up
 * with find_arg and, on failure, word the error through invalid_args_text. That error names the
 * offending value with describe_json_value, which formats floats and strings with the two helpers
 * defined first.
 */
#include "desk/args.hpp"

#include <charconv>
#include <cstdio>

namespace desk {
namespace {

// A float as the argument reader writes it: the shortest digits that read back to the same
// value, a plain exponent ("1e100", "1e-7"), and ".0" on integral values so that a float
// never reads like an integer.
std::string describe_float(double value) {
  char buffer[64];
  // Without a format argument to_chars gives the shortest text that reads back to the same value,
  // e.g. 0.1 as "0.1" and 1e100 as "1e+100".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "floating point";
  std::string text(buffer, end);
  // Traces: "1e+100" splits into mantissa "1" and exponent "+100", loses the sign and becomes
  // "1e100"; "1e-07" keeps the minus, loses the leading zero and becomes "1e-7".
  if (auto e = text.find('e'); e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
    // find_first_not_of gives npos for an all-zero exponent; the min with size() - 1 keeps one
    // digit, so "00" becomes "0" rather than an empty exponent.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    text = mantissa + "e" + (negative ? "-" : "") + exponent;
  } else if (text.find('.') == std::string::npos && text.find_first_of("ni") == std::string::npos) {
    text += ".0";
  }
  return text;
}

// A text inside the description, quoted with its quote, backslash and control characters
// escaped, so that the error stays one readable line.
std::string describe_text(const std::string& value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
          out += hex;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

const nlohmann::json* find_arg(const Invocation& call, std::string_view key) {
  // Args that are not a JSON object hold no keys, so every lookup on them counts as missing.
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

Error missing_key(const Invocation& call, std::string_view key) {
  return make_error(invalid_args_text(key, call.name,
                                      "command " + call.name + " missing required key " + std::string(key)));
}

Error not_a_string(const Invocation& call, std::string_view key, const nlohmann::json& value) {
  return make_error(invalid_args_text(key, call.name,
                                      "invalid type: " + describe_json_value(value) + ", expected a string"));
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string describe_json_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Type::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Type::number_float:
      return "floating point `" + describe_float(value.get<double>()) + "`";
    case Type::string:
      return "string " + describe_text(value.get<std::string>());
    case Type::object:
      return "map";
    case Type::array:
      return "sequence";
    case Type::binary:
      return "byte array";
    case Type::discarded:
      // A discarded value has no description of its own and falls through to "unit value".
      break;
  }
  return "unit value";
}

Expected<std::string> arg_string(const Invocation& call, std::string_view key) {
  const nlohmann::json* value = find_arg(call, key);
  if (!value) return missing_key(call, key);
  if (!value->is_string()) return not_a_string(call, key, *value);
  return value->get<std::string>();
}

Expected<std::optional<std::string>> arg_optional_string(const Invocation& call, std::string_view key) {
  const nlohmann::json* value = find_arg(call, key);
  // An absent key and an explicit null both give an empty optional; only a present value that is
  // not a string is an error.
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return not_a_string(call, key, *value);
  return std::optional<std::string>(value->get<std::string>());
}

}  // namespace desk
