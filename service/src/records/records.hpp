// The JSON records the page and the service exchange, checked on the way in.
//
// Every reader takes the parsed body and either returns the record, with its keys in
// their declared order and unknown keys dropped, or throws BadRequest naming the first
// thing that is wrong. Absent options are given the defaults the page shows for them.
// The records of a backup are in records/backup_request.hpp, the preview's page in
// records/table_data_request.hpp.
#pragma once

#include <stdexcept>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "engines/connection_config.hpp"

namespace kestro::service {

// Parses a request body; BadRequest when it is not JSON or nested deeper than
// kMaxJsonDepth. The message never quotes the body.
inline constexpr int kMaxJsonDepth = 64;
ojson parse_body(const std::string& body);

// The name shown for the database of a connection: an SQLite file's name, else the
// database's, else "Database".
std::string database_display_name(const ConnectionConfig& config);

}  // namespace kestro::service
