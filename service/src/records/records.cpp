#include "records/records.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "records/fields.hpp"

namespace kestro::service {

using namespace fields;

namespace {

const std::array<const char*, 10> kDatabaseKinds = {"SQL Server", "MySQL",       "PostgreSQL", "MongoDB",
                                                    "MariaDB",    "Oracle",      "SQLite",     "Firebird",
                                                    "IBM DB2",    "Other / ODBC"};

}  // namespace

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

ojson read_connection_config(const ojson& value, const std::string& where) {
  const auto& in = object_at(value, where);
  ojson out = ojson::object();
  if (!in.contains("databaseType")) fail(where + ".databaseType is missing");
  const auto& kind = in.at("databaseType");
  if (!kind.is_string() || std::find(kDatabaseKinds.begin(), kDatabaseKinds.end(), kind.get<std::string>()) ==
                               kDatabaseKinds.end()) {
    fail(where + ".databaseType must name one of the database kinds (\"SQLite\", \"MySQL\", ...)");
  }
  out["databaseType"] = kind;
  for (const char* key : {"host", "port", "database", "username", "password"}) {
    copy_text(in, out, key, where);
  }
  copy_bool(in, out, "windowsAuth", where);
  copy_bool(in, out, "useConnectionString", where);
  for (const char* key : {"connectionString", "filePath", "server"})
    copy_text(in, out, key, where);
  return out;
}

std::string database_display_name(const ojson& config) {
  if (config.value("databaseType", std::string()) == "SQLite") {
    const std::string path = config.value("filePath", std::string());
    const std::string name = std::filesystem::path(path).filename().string();
    if (!name.empty()) return name;
  }
  const std::string database = config.value("database", std::string());
  return database.empty() ? "Database" : database;
}

std::string not_supported_kind(const std::string& kind) {
  return "The database kind " + kind +
         " is not supported by this build of the backup service (it serves SQLite, PostgreSQL, "
         "MySQL, MariaDB, Firebird and Other / ODBC)";
}

}  // namespace kestro::service
