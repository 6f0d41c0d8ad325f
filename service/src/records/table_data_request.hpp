// TableDataRequest: one page of a table's rows for the Data Preview step.
#pragma once

#include <string>

#include "records/records.hpp"

namespace kestro::service {

struct TableDataRequest {
  ConnectionConfig config;
  std::string table;
  long long page = 1;
  long long page_size = 500;
};

// {"config", "tableName", "page", "pageSize"}; BadRequest naming the first field that is wrong.
TableDataRequest read_table_data_request(const ojson& value);

}  // namespace kestro::service
