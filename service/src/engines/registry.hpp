// The database engines the service serves, and the one place that opens them by kind.
#pragma once

#include <memory>
#include <string>

#include "engines/source.hpp"

namespace kestro::service {

// Opens the database of a ConnectionConfig. SourceError with a clear message when the
// kind is not served, the server cannot be reached or the login is refused.
std::unique_ptr<Source> open_source(const ojson& config);

// Whether open_source() serves this kind.
bool is_served_kind(const std::string& kind);

// One engine each, defined in its own file.
std::unique_ptr<Source> open_postgres(const ojson& config);
std::unique_ptr<Source> open_mariadb(const ojson& config);  // MySQL and MariaDB
std::unique_ptr<Source> open_odbc(const ojson& config);
std::unique_ptr<Source> open_firebird(const ojson& config);

}  // namespace kestro::service
