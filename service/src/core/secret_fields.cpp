#include "core/secret_fields.hpp"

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
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace kestro::service
