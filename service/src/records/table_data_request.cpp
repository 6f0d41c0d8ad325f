#include "records/table_data_request.hpp"

#include <algorithm>
#include <limits>

#include "records/fields.hpp"

namespace kestro::service {

using namespace fields;

TableDataRequest read_table_data_request(const ojson& value) {
  const auto& in = object_at(value, "the request body");
  TableDataRequest r;
  if (!in.contains("config")) fail("config is missing");
  r.config = ConnectionConfig::from_json(in.at("config"));
  if (!in.contains("tableName") || !in.at("tableName").is_string() ||
      in.at("tableName").get<std::string>().empty()) {
    fail("tableName must be the name of a table");
  }
  r.table = in.at("tableName").get<std::string>();
  if (in.contains("page")) {
    if (!in.at("page").is_number_integer() || in.at("page").get<long long>() < 1) {
      fail("page must be a whole number of at least 1");
    }
    r.page = in.at("page").get<long long>();
  }
  if (in.contains("pageSize")) {
    const auto& s = in.at("pageSize");
    if (!s.is_number_integer() || s.get<long long>() < 1 || s.get<long long>() > 10000) {
      fail("pageSize must be a whole number from 1 to 10000");
    }
    r.page_size = s.get<long long>();
  }
  // A page past any row a 64-bit count reaches is as empty as the first page after the last
  // row; the cap keeps page * pageSize, which every engine computes, a number.
  r.page = std::min(r.page, std::numeric_limits<long long>::max() / r.page_size);
  return r;
}

}  // namespace kestro::service
