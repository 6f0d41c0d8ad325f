/*
 * Keeps the one table of database kinds the page offers, each served kind with its opener and the
 * others with null. Lookups compare names exactly, and open_source() resolves a connection's kind,
 * refuses an unserved one with a message listing the served kinds, and then calls the opener.
 */
#include "engines/registry.hpp"

namespace kestro::service {

const std::vector<DatabaseKind>& database_kinds() {
  // Built once, on the first call; "MySQL" and "MariaDB" share one opener.
  static const std::vector<DatabaseKind> kinds = {
      {"SQLite", open_sqlite},   {"PostgreSQL", open_postgres}, {"MySQL", open_mariadb},
      {"MariaDB", open_mariadb}, {"Firebird", open_firebird},   {"Other / ODBC", open_odbc},
      {"SQL Server", nullptr},   {"MongoDB", nullptr},          {"Oracle", nullptr},
      {"IBM DB2", nullptr},
  };
  return kinds;
}

const DatabaseKind* find_kind(const std::string& name) {
  for (const auto& k : database_kinds()) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

const DatabaseKind& kind_of(const ConnectionConfig& config) {
  const DatabaseKind* k = find_kind(config.database_type);
  if (!k) throw SourceError(not_supported_kind(config.database_type));
  return *k;
}

std::string not_supported_kind(const std::string& kind) {
  std::vector<std::string> served;
  for (const auto& k : database_kinds()) {
    if (k.open) served.push_back(k.name);
  }
  std::string list;
  for (std::size_t i = 0; i < served.size(); ++i) {
    // With SQLite, PostgreSQL and MySQL served this gives "SQLite, PostgreSQL and MySQL"; a single
    // served kind gives its name alone.
    list += (i == 0 ? "" : i + 1 == served.size() ? " and " : ", ") + served[i];
  }
  return "The database kind " + kind + " is not supported by this build of the backup service (it serves " +
         list + ")";
}

std::unique_ptr<Source> open_source(const ConnectionConfig& config) {
  const DatabaseKind& k = kind_of(config);
  // An offered kind without an opener, such as "Oracle", ends here; an unknown name has already
  // thrown in kind_of().
  if (!k.served()) throw SourceError(not_supported_kind(k.name));
  return k.open(config);
}

}  // namespace kestro::service
