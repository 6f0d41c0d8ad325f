/*
 * Holds the helpers the engines share: name lookup in an engine's own table list, the end of a CSV
 * export, identifier quoting, the SQL of a date filter, and JSON for integers held as text. Each
 * works alone, without shared state.
 */
#include "engines/source.hpp"

#include <cstdint>

namespace kestro::service {

std::optional<TableInfo> Source::find(const std::string& name) {
  for (auto& t : tables_and_views()) {
    // Returns a copy of the first entry whose name matches exactly.
    if (t.name == name) return t;
  }
  return std::nullopt;
}

long long finish_export(CsvWriter& out, long long rows, const std::atomic<bool>& stop, CsvFile& file) {
  try {
    out.finish();
  } catch (const std::runtime_error& e) {
    // A writer failure becomes a SourceError, so the operator sees its message as it is.
    throw SourceError(e.what());
  }
  // Checked after the flush, so a stop during the last rows still wins over a finished file.
  if (stop.load()) throw Stopped();
  file.rows = rows;
  return rows;
}

std::string quote_identifier(const std::string& name, char quote) {
  std::string out(1, quote);
  for (char c : name) {
    // "a\"b" becomes "a\"\"b" inside its quotes.
    if (c == quote) out += quote;
    out += c;
  }
  return out + quote;
}

std::string date_condition(const DateFilter& filter, const std::string& date,
                           const std::function<std::string(const std::string&)>& bound_from,
                           const std::function<std::string(const std::string&)>& bound_to,
                           const std::string& to_compare) {
  std::string cond;
  if (!filter.from.empty()) cond = date + " >= " + bound_from(filter.from);
  if (!filter.to.empty()) {
    cond += cond.empty() ? "" : " AND ";
    cond += date + " " + to_compare + " " + bound_to(filter.to);
  }
  // Neither bound given: only rows with a null date are left out.
  if (cond.empty()) cond = date + " IS NOT NULL";
  return cond;
}

ojson exact_integer(const std::string& text) {
  try {
    std::size_t used = 0;
    const long long v = std::stoll(text, &used);
    // 2^53 bounds the range in which a double holds every integer exactly; "12x" (used 2 of 3) or
    // an overflow that stoll throws on stays text.
    constexpr long long kExact = 1LL << 53;
    if (used == text.size() && v <= kExact && v >= -kExact) return static_cast<std::int64_t>(v);
  } catch (const std::exception&) {
  }
  return text;
}

}  // namespace kestro::service
