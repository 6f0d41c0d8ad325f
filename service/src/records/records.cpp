#include "records/records.hpp"

#include <filesystem>

#include "engines/connection_config.hpp"
#include "records/fields.hpp"

namespace kestro::service {

using namespace fields;

ojson parse_body(const std::string& body) {
  if (body.empty()) fail("the request has no body; a JSON object was expected");
  // Nesting is bounded before parsing: no record of ours is nearly this deep. Brackets
  // inside strings do not count.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        // Not JSON; refused here, before the parser copies the whole string into its message.
        fail("the request body is not valid JSON (at byte " + std::to_string(i + 1) + ")");
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        fail("the request body is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  if (in_string) fail("the request body is not valid JSON (at byte " + std::to_string(body.size()) + ")");
  try {
    return ojson::parse(body);
  } catch (const ojson::parse_error& e) {
    // The parser's own text quotes what it read, a password included: only say where.
    fail("the request body is not valid JSON (at byte " + std::to_string(e.byte) + ")");
  }
}

std::string database_display_name(const ConnectionConfig& config) {
  if (config.database_type == "SQLite") {
    const std::string name = std::filesystem::path(config.file_path.value_or("")).filename().string();
    if (!name.empty()) return name;
  }
  const std::string database = config.database.value_or("");
  return database.empty() ? "Database" : database;
}

}  // namespace kestro::service
