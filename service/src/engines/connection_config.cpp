#include "engines/connection_config.hpp"

#include "core/errors.hpp"
#include "engines/registry.hpp"

namespace kestro::service {
namespace {

std::optional<std::string> text_at(const ojson& in, const char* key, const std::string& where) {
  if (!in.contains(key)) return std::nullopt;
  const auto& v = in.at(key);
  if (!v.is_string()) throw BadRequest(where + "." + key + " must be a text");
  return v.get<std::string>();
}

std::optional<bool> flag_at(const ojson& in, const char* key, const std::string& where) {
  if (!in.contains(key)) return std::nullopt;
  const auto& v = in.at(key);
  if (!v.is_boolean()) throw BadRequest(where + "." + key + " must be true or false");
  return v.get<bool>();
}

}  // namespace

ConnectionConfig ConnectionConfig::from_json(const ojson& in, const std::string& where) {
  if (!in.is_object()) throw BadRequest(where + " must be a JSON object");
  if (!in.contains("databaseType")) throw BadRequest(where + ".databaseType is missing");
  const auto& kind = in.at("databaseType");
  if (!kind.is_string() || !find_kind(kind.get<std::string>())) {
    throw BadRequest(where +
                     ".databaseType must name one of the database kinds (\"SQLite\", \"MySQL\", ...)");
  }
  ConnectionConfig c;
  c.database_type = kind.get<std::string>();
  c.host = text_at(in, "host", where);
  c.port = text_at(in, "port", where);
  c.database = text_at(in, "database", where);
  c.username = text_at(in, "username", where);
  c.password = text_at(in, "password", where);
  c.windows_auth = flag_at(in, "windowsAuth", where);
  c.use_connection_string = flag_at(in, "useConnectionString", where);
  c.connection_string = text_at(in, "connectionString", where);
  c.file_path = text_at(in, "filePath", where);
  c.server = text_at(in, "server", where);
  return c;
}

ojson ConnectionConfig::to_json() const {
  ojson out = ojson::object();
  out["databaseType"] = database_type;
  auto put = [&out](const char* key, const auto& field) {
    if (field) out[key] = *field;
  };
  put("host", host);
  put("port", port);
  put("database", database);
  put("username", username);
  put("password", password);
  put("windowsAuth", windows_auth);
  put("useConnectionString", use_connection_string);
  put("connectionString", connection_string);
  put("filePath", file_path);
  put("server", server);
  return out;
}

}  // namespace kestro::service
