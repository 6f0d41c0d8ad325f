/*
 * Holds the shared field checks for the request readers. Each copy_* helper moves one key from the
 * received object to a checked one, or throws BadRequest through fail. in_received_order then
 * rebuilds the checked object in the order its keys arrived.
 */
#include "records/fields.hpp"

namespace kestro::service::fields {

void fail(const std::string& message) { throw BadRequest(message); }

ojson in_received_order(const ojson& in, const ojson& checked) {
  ojson out = ojson::object();
  // Keys absent from checked are dropped, so unknown keys never come back. Each value is taken
  // from checked, so nested objects keep their own filtering.
  for (auto it = in.begin(); it != in.end(); ++it) {
    if (checked.contains(it.key())) out[it.key()] = checked[it.key()];
  }
  return out;
}

const ojson& object_at(const ojson& value, const std::string& where) {
  if (!value.is_object()) fail(where + " must be a JSON object");
  return value;
}

void copy_text(const ojson& in, ojson& out, const char* key, const std::string& where) {
  if (!in.contains(key)) return;
  const auto& v = in.at(key);
  if (!v.is_string()) fail(where + "." + key + " must be a text");
  out[key] = v;
}

void copy_bool(const ojson& in, ojson& out, const char* key, const std::string& where) {
  if (!in.contains(key)) return;
  const auto& v = in.at(key);
  if (!v.is_boolean()) fail(where + "." + key + " must be true or false");
  out[key] = v;
}

void copy_choice(const ojson& in, ojson& out, const char* key, const std::string& where,
                 std::initializer_list<const char*> choices) {
  if (!in.contains(key)) return;
  const auto& v = in.at(key);
  // The quoted list is built while scanning, so it is complete only when nothing matched. A value
  // that is not a string never matches and always fails.
  std::string list;
  for (const char* c : choices) {
    if (v.is_string() && v.get<std::string>() == c) {
      out[key] = v;
      return;
    }
    list += list.empty() ? "" : ", ";
    list += std::string("\"") + c + "\"";
  }
  fail(where + "." + key + " must be one of " + list);
}

bool valid_date(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // The digits are checked before stoi, so stoi cannot throw.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  const int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  if (m < 1 || m > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Uses the Gregorian leap rule: 2024-02-29 passes, while 2026-02-30 fails against February's 28
  // days.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

bool valid_time(const std::string& s) {
  if (s.size() != 5 || s[2] != ':') return false;
  for (std::size_t i : {0, 1, 3, 4}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  // "24:00" fails, and "23:59" is the last time accepted.
  return std::stoi(s.substr(0, 2)) < 24 && std::stoi(s.substr(3, 2)) < 60;
}

}  // namespace kestro::service::fields
