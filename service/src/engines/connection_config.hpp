// A database connection as the page describes it (its ConnectionConfig record), read once
// from its JSON so that engines read fields, not keys.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"

namespace kestro::service {

struct ConnectionConfig {
  std::string database_type;  // one of database_kinds() (registry.hpp)
  // Each field as the page sent it; one that was not sent stays unset and is left out of the
  // record when it is stored or echoed.
  std::optional<std::string> host, port, database, username, password;
  std::optional<bool> windows_auth, use_connection_string;
  std::optional<std::string> connection_string, file_path, server;

  // Reads the record from the page's JSON: "databaseType" required and one of the kinds the
  // page offers, the other fields checked for their types, unknown keys dropped. BadRequest
  // names the first thing that is wrong, `where` being the record's place in the request.
  static ConnectionConfig from_json(const ojson& value, const std::string& where = "config");
  // The record, its keys in their declared order.
  ojson to_json() const;

  // Whether the connection is given as one raw connection string.
  bool raw() const { return use_connection_string.value_or(false); }
};

}  // namespace kestro::service
