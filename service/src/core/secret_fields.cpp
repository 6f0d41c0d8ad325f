#include "core/secret_fields.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace kestro::service {
namespace {

const std::vector<FieldPath> kConnectionSecrets = {
    {"password"},
    {"connectionString"},
};

const std::vector<FieldPath> kOptionSecrets = {
    {"encryption", "password"},           {"cloudCredentials", "password"},
    {"cloudCredentials", "secretKey"},    {"cloudCredentials", "authToken"},
    {"cloudCredentials", "refreshToken"},
};

std::vector<FieldPath> under(std::string_view key, const std::vector<FieldPath>& fields) {
  std::vector<FieldPath> out;
  for (const auto& f : fields) {
    FieldPath p{key};
    p.insert(p.end(), f.begin(), f.end());
    out.push_back(std::move(p));
  }
  return out;
}

// The holder of the field at `path` when the field is a text.
template <class Json>
Json* holder_of(Json& record, const FieldPath& path) {
  Json* node = &record;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const std::string key(path[i]);
    if (!node->is_object() || !node->contains(key)) return nullptr;
    node = &(*node)[key];
  }
  const std::string last(path.back());
  if (!node->is_object() || !node->contains(last) || !(*node)[last].is_string()) return nullptr;
  return node;
}

}  // namespace

const std::vector<FieldPath>& secret_fields(SecretRecord kind) {
  static const std::vector<FieldPath> request = [] {
    auto out = under("config", kConnectionSecrets);
    auto options = under("options", kOptionSecrets);
    out.insert(out.end(), options.begin(), options.end());
    return out;
  }();
  switch (kind) {
    case SecretRecord::Connection:
      return kConnectionSecrets;
    case SecretRecord::BackupOptions:
      return kOptionSecrets;
    case SecretRecord::BackupRequest:
      break;
  }
  return request;
}

bool is_secret_field(SecretRecord kind, const FieldPath& path) {
  const auto& fields = secret_fields(kind);
  return std::find(fields.begin(), fields.end(), path) != fields.end();
}

void for_each_secret(ojson& record, SecretRecord kind,
                     const std::function<void(ojson& holder, const std::string& key)>& fn) {
  for (const auto& path : secret_fields(kind)) {
    if (ojson* holder = holder_of(record, path)) fn(*holder, std::string(path.back()));
  }
}

std::vector<std::string> secret_values(const ojson& record, SecretRecord kind) {
  std::vector<std::string> out;
  for (const auto& path : secret_fields(kind)) {
    const ojson* holder = holder_of(record, path);
    if (!holder) continue;
    auto text = holder->at(std::string(path.back())).get<std::string>();
    if (text.empty()) continue;
    const bool connection_string = path.back() == "connectionString";
    out.push_back(text);
    if (connection_string) {
      for (auto& part : connection_string_secrets(text)) {
        if (std::find(out.begin(), out.end(), part) == out.end()) out.push_back(std::move(part));
      }
    }
  }
  return out;
}

namespace {

bool is_password_key(std::string_view key) {
  std::string k;
  for (char c : key) {
    if (!std::isspace(static_cast<unsigned char>(c)))
      k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return k == "password" || k == "pwd" || k == "pass" || k == "passwd";
}

// Percent-decoded, or none when the text holds a malformed escape.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

void add_part(std::vector<std::string>& out, std::string_view part) {
  if (part.empty()) return;
  const std::string p(part);
  if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  if (auto decoded = percent_decoded(part);
      decoded && !decoded->empty() && std::find(out.begin(), out.end(), *decoded) == out.end()) {
    out.push_back(*decoded);
  }
}

}  // namespace

std::vector<std::string> connection_string_secrets(std::string_view text) {
  std::vector<std::string> out;
  // A URI: the password of its user information, up to the first '@' or '/' (where the client
  // library ends it) and up to the last '@' (where a malformed one may end).
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) {
    const std::string_view rest = text.substr(scheme + 3);
    for (const std::size_t end : {rest.find_first_of("@/"), rest.rfind('@')}) {
      if (end == std::string_view::npos || rest[end] != '@') continue;
      const std::string_view userinfo = rest.substr(0, end);
      if (const auto colon = userinfo.find(':'); colon != std::string_view::npos)
        add_part(out, userinfo.substr(colon + 1));
    }
  }
  // key=value pairs, wherever they stand: after blanks, ';', '?' or '&'.
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    std::size_t key_end = eq;
    while (key_end > 0 && text[key_end - 1] == ' ')
      --key_end;
    std::size_t start = key_end;
    while (start > 0 && std::string_view(" \t\n;?&").find(text[start - 1]) == std::string_view::npos)
      --start;
    if (!is_password_key(text.substr(start, key_end - start))) continue;
    std::size_t v = eq + 1;
    while (v < text.size() && text[v] == ' ')
      ++v;
    if (v >= text.size()) continue;
    std::size_t end;
    if (text[v] == '\'' || text[v] == '{') {
      // Quoted (libpq: '...' with \' and \\ escapes) or braced (ODBC, MariaDB: {...} with }}).
      const char close = text[v] == '{' ? '}' : '\'';
      std::string inner;
      end = v + 1;
      for (; end < text.size(); ++end) {
        if (close == '\'' && text[end] == '\\' && end + 1 < text.size()) {
          inner += text[++end];
        } else if (text[end] == close) {
          if (close == '}' && end + 1 < text.size() && text[end + 1] == '}') {
            inner += '}';
            ++end;
          } else {
            break;
          }
        } else {
          inner += text[end];
        }
      }
      add_part(out, text.substr(v, std::min(end + 1, text.size()) - v));
      add_part(out, inner);
    }
    // Also up to the next separator: a quote that is never closed leaves that much to be quoted.
    end = text.find_first_of(" \t\n;&", v);
    add_part(out, text.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v));
  }
  return out;
}

}  // namespace kestro::service
