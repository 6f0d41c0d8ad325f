// What a Firebird database says of its tables: their columns as declared, and the schema of
// the chosen tables and views as SQL, in the two parts a restore runs before and after the rows.
#pragma once

#include <ibase.h>

#include <string>
#include <vector>

#include "engines/server_source.hpp"

namespace kestro::service::firebird {

std::vector<TableColumn> firebird_columns(isc_db_handle* db, isc_tr_handle* tr, const TableInfo& table);

// The schema of the chosen tables and views from `extracted`, the database's whole metadata
// as Firebird's own extraction (isql -x) writes it. Before the rows: collations, external
// functions, roles, generators, domains, the chosen tables with their columns and defaults
// (computed columns by their type), exceptions. After them: the tables' keys, indexes,
// foreign keys, views, procedures, functions, packages, the domains' and tables' CHECK
// constraints, the computed columns' expressions, triggers, grants, comments, and at last
// every generator's and identity column's value at this moment. With fewer than all tables
// chosen, whatever is part of a table or view not chosen, or reads one, is left out (and
// named in a comment at the head of the part after the rows); a chosen view or computed
// column that reads one is a SourceError. `path`: the database as the operator named it;
// `offered`: every table and view that could have been chosen.
SchemaSql firebird_schema(isc_db_handle* db, isc_tr_handle* tr, const std::string& path,
                          const std::string& extracted, const std::vector<TableInfo>& chosen,
                          const std::vector<TableInfo>& offered);

}  // namespace kestro::service::firebird
