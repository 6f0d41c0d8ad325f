/*
 * Validates the destination part of a run's options into a DestinationSettings and throws
 * BadRequest at the first wrong value. The type is checked against "local" and "cloud", and the
 * provider against the ids of store_providers(). Each credential is checked in the order
 * credential_keys() lists them, whatever order the request used. Keys that were not sent keep the
 * struct's defaults. A stored copy of the accepted keys is built in `out` and merged into
 * `checked` only after every check has passed, so a failed read leaves `checked` as it was.
 */
#include "stores/settings.hpp"

#include "core/errors.hpp"
#include "stores/registry.hpp"

namespace kestro::service {
namespace {

[[noreturn]] void fail(const std::string& message) { throw BadRequest(message); }

// The text of `key`, if it was sent; BadRequest for anything but a text.
const ojson* text_at(const ojson& in, const char* key, const std::string& where) {
  if (!in.contains(key)) return nullptr;
  const ojson& v = in.at(key);
  if (!v.is_string()) fail(where + "." + key + " must be a text");
  return &v;
}

// The value of `key` among `choices`, if it was sent.
const ojson* choice_at(const ojson& in, const char* key, const std::string& where,
                       const std::vector<std::string>& choices) {
  if (!in.contains(key)) return nullptr;
  const ojson& v = in.at(key);
  std::string list;
  for (const auto& c : choices) {
    // A value that is not a string matches no choice, so `"cloudProvider": 3` gets the same
    // message as an unknown id. The quoted list is built during the scan and is used only when
    // nothing matched, and by then it is complete.
    if (v.is_string() && v.get<std::string>() == c) return &v;
    list += (list.empty() ? "\"" : ", \"") + c + "\"";
  }
  fail(where + "." + key + " must be one of " + list);
}

}  // namespace

DestinationSettings read_destination_settings(const ojson& options, const std::string& where,
                                              ojson* checked) {
  if (!options.is_object()) fail(where + " must be a JSON object");
  DestinationSettings s;
  ojson out = ojson::object();
  if (const ojson* type = choice_at(options, "destinationType", where, {"local", "cloud"})) {
    s.type = type->get<std::string>();
    out["destinationType"] = *type;
  }
  std::vector<std::string> ids;
  for (const auto& p : store_providers())
    ids.push_back(p.id);
  if (const ojson* provider = choice_at(options, "cloudProvider", where, ids)) {
    s.provider = provider->get<std::string>();
    out["cloudProvider"] = *provider;
  }
  if (options.contains("cloudCredentials")) {
    const std::string w = where + ".cloudCredentials";
    const ojson& in = options.at("cloudCredentials");
    if (!in.is_object()) fail(w + " must be a JSON object");
    for (const auto& key : credential_keys()) {
      // `key.field` is a pointer to a member of StoreCredentials, so this one loop fills whichever
      // field each key names. A non-text value throws here, before any key that comes later in the
      // record is looked at.
      if (const ojson* v = text_at(in, key.key, w)) s.credentials.*key.field = v->get<std::string>();
    }
    // Stored as it came, unknown keys dropped.
    ojson creds = ojson::object();
    for (auto it = in.begin(); it != in.end(); ++it) {
      // Iterating `in` rather than credential_keys() keeps the order in which the keys were sent.
      // Keys that find_credential_key does not know are left out, but they are never refused.
      if (find_credential_key(it.key())) creds[it.key()] = it.value();
    }
    out["cloudCredentials"] = std::move(creds);
  }
  // Only the keys that were sent are merged, so keys already in `checked` that this reader does
  // not own are left untouched.
  if (checked) {
    for (auto it = out.begin(); it != out.end(); ++it)
      (*checked)[it.key()] = it.value();
  }
  return s;
}

}  // namespace kestro::service
