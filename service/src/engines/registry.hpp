// The database kinds the page offers, and the one table that says which of them this build
// serves and how each is opened.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engines/connection_config.hpp"
#include "engines/source.hpp"

namespace kestro::service {

struct DatabaseKind {
  const char* name;  // as the page names it ("PostgreSQL", "Other / ODBC")
  // Opens a connection of this kind; null for a kind this build does not serve.
  std::unique_ptr<Source> (*open)(const ConnectionConfig&);

  bool served() const { return open != nullptr; }
};

// Every kind the page offers, the served ones first.
const std::vector<DatabaseKind>& database_kinds();
// The kind of that name; null when the page offers none of that name.
const DatabaseKind* find_kind(const std::string& name);
// The kind of a connection (ConnectionConfig::from_json() took only kinds the page offers);
// SourceError for any other.
const DatabaseKind& kind_of(const ConnectionConfig& config);
// The message for a kind this build does not serve.
std::string not_supported_kind(const std::string& kind);

// Opens the database of a ConnectionConfig. SourceError with a clear message when the
// kind is not served, the server cannot be reached or the login is refused.
std::unique_ptr<Source> open_source(const ConnectionConfig& config);

// One engine each, defined in its own folder.
std::unique_ptr<Source> open_sqlite(const ConnectionConfig& config);
std::unique_ptr<Source> open_postgres(const ConnectionConfig& config);
std::unique_ptr<Source> open_mariadb(const ConnectionConfig& config);  // MySQL and MariaDB
std::unique_ptr<Source> open_odbc(const ConnectionConfig& config);
std::unique_ptr<Source> open_firebird(const ConnectionConfig& config);

}  // namespace kestro::service
