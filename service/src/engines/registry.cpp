#include "engines/registry.hpp"

#include "engines/sqlite/sqlite_source.hpp"
#include "records/records.hpp"

namespace kestro::service {
bool is_served_kind(const std::string& kind) {
  return kind == "SQLite" || kind == "PostgreSQL" || kind == "MySQL" || kind == "MariaDB" ||
         kind == "Firebird" || kind == "Other / ODBC";
}

std::unique_ptr<Source> open_source(const ojson& config) {
  const std::string kind = config.value("databaseType", std::string());
  if (kind == "SQLite") return std::make_unique<SqliteSource>(config.value("filePath", std::string()));
  if (kind == "PostgreSQL") return open_postgres(config);
  if (kind == "MySQL" || kind == "MariaDB") return open_mariadb(config);
  if (kind == "Firebird") return open_firebird(config);
  if (kind == "Other / ODBC") return open_odbc(config);
  throw SourceError(not_supported_kind(kind));
}

}  // namespace kestro::service
