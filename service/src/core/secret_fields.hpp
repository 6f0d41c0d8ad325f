// Every field of the page's records that holds a secret: passwords, keys, tokens, and
// connection strings (which carry passwords). The data folder seals exactly these, and a run
// or a Connect test masks exactly these in its log lines: a secret named here once is
// treated as one everywhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kestro::service {

// A field as the keys that lead to it from the top of its record.
using FieldPath = std::vector<std::string_view>;

// The kinds of record that hold secrets.
enum class SecretRecord {
  Connection,     // ConnectionConfig (a kept connection profile)
  BackupOptions,  // the options of a backup, also the body of a remote store's Connect test
  BackupRequest,  // a ConnectionConfig in "config" and the options in "options" (a kept schedule)
};

// The secret fields of a kind of record.
const std::vector<FieldPath>& secret_fields(SecretRecord kind);

// Whether the field at `path` in a record of that kind holds a secret.
bool is_secret_field(SecretRecord kind, const FieldPath& path);

// Calls `fn` with the object holding each secret field of `record` that is present and a
// text, and the field's key.
void for_each_secret(ojson& record, SecretRecord kind,
                     const std::function<void(ojson& holder, const std::string& key)>& fn);

// The texts of the secret fields of `record` that are present, empty ones left out; for a
// connection string also the passwords inside it (connection_string_secrets), since a client
// library that finds the string malformed quotes the piece it stumbled on.
std::vector<std::string> secret_values(const ojson& record, SecretRecord kind);

// The passwords a connection string holds, in every form a message may quote them: the
// password of a URI ("scheme://user:password@host", and a "password=" query parameter) as
// written and percent-decoded, and the value of a password key ("password", "pwd", "pass",
// "passwd", any case) of "key=value" pairs (libpq's blank-separated ones, the ';'-separated
// ones of MariaDB and ODBC) as written, and without its quotes or braces.
std::vector<std::string> connection_string_secrets(std::string_view text);

}  // namespace kestro::service
