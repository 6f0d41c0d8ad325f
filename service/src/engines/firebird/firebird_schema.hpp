// What a Firebird database says of its tables: their columns as declared, and the schema of
// the chosen tables and views as SQL.
#pragma once

#include <ibase.h>

#include <string>
#include <vector>

#include "engines/server_source.hpp"

namespace kestro::service::firebird {

std::vector<TableColumn> firebird_columns(isc_db_handle* db, isc_tr_handle* tr, const TableInfo& table);

// `path`: the database as the operator named it.
std::string firebird_schema(isc_db_handle* db, isc_tr_handle* tr, const std::string& path,
                            const std::vector<TableInfo>& chosen);

}  // namespace kestro::service::firebird
