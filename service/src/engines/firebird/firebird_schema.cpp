#include "engines/firebird/firebird_schema.hpp"

#include <cstdlib>

#include "engines/firebird/firebird_query.hpp"

namespace kestro::service::firebird {

std::vector<TableColumn> firebird_columns(isc_db_handle* db, isc_tr_handle* tr, const TableInfo& table) {
  Query q(db, tr,
          "SELECT TRIM(rf.RDB$FIELD_NAME), f.RDB$FIELD_TYPE, COALESCE(f.RDB$FIELD_SUB_TYPE, 0), "
          "COALESCE(f.RDB$FIELD_SCALE, 0), COALESCE(f.RDB$FIELD_PRECISION, 0), "
          "COALESCE(f.RDB$CHARACTER_LENGTH, f.RDB$FIELD_LENGTH), COALESCE(f.RDB$CHARACTER_SET_ID, 0), "
          "f.RDB$COMPUTED_BLR IS NOT NULL, COALESCE(rf.RDB$NULL_FLAG, 0) "
          "FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
          "WHERE rf.RDB$RELATION_NAME = CAST(? AS VARCHAR(63)) ORDER BY rf.RDB$FIELD_POSITION",
          {table.name});
  std::vector<TableColumn> out;
  while (q.fetch()) {
    const int type = std::atoi(q.text(1).c_str());
    const int sub = std::atoi(q.text(2).c_str());
    const int scale = std::atoi(q.text(3).c_str());
    const int precision = std::atoi(q.text(4).c_str());
    const int length = std::atoi(q.text(5).c_str());
    const bool octets = std::atoi(q.text(6).c_str()) == 1;
    std::string d;
    if ((type == 7 || type == 8 || type == 16) && scale < 0) {
      d = (sub == 2 ? "DECIMAL(" : "NUMERIC(") + std::to_string(precision ? precision : 18) + "," +
          std::to_string(-scale) + ")";
    } else {
      switch (type) {
        case 7:
          d = "SMALLINT";
          break;
        case 8:
          d = "INTEGER";
          break;
        case 16:
          d = "BIGINT";
          break;
        case 10:
          d = "FLOAT";
          break;
        case 27:
          d = "DOUBLE PRECISION";
          break;
        case 12:
          d = "DATE";
          break;
        case 13:
          d = "TIME";
          break;
        case 35:
          d = "TIMESTAMP";
          break;
        case 23:
          d = "BOOLEAN";
          break;
        case 14:
          d = "CHAR(" + std::to_string(length) + ")" + (octets ? " CHARACTER SET OCTETS" : "");
          break;
        case 37:
          d = "VARCHAR(" + std::to_string(length) + ")" + (octets ? " CHARACTER SET OCTETS" : "");
          break;
        case 261:
          d = "BLOB SUB_TYPE " + std::string(sub == 1 ? "TEXT" : "BINARY");
          break;
        default:
          d = "VARCHAR(8191)";
      }
    }
    out.push_back({q.text(0), d, q.cell(7).flag, q.text(8) == "1"});
  }
  return out;
}

std::string firebird_schema(isc_db_handle* db, isc_tr_handle* tr, const std::string& path,
                            const std::vector<TableInfo>& chosen) {
  std::string out = "-- Schema written by kestro-api from the Firebird database " + path + "\n";
  std::string keys, views;
  for (const auto& t : chosen) {
    if (t.type == "view") {
      Query q(db, tr,
              "SELECT RDB$VIEW_SOURCE FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = CAST(? AS VARCHAR(63))",
              {t.name});
      if (q.fetch()) views += "CREATE VIEW " + t.sql + " AS " + q.text(0) + ";\n";
      continue;
    }
    out += "CREATE TABLE " + t.sql + " (";
    bool first = true;
    for (const auto& c : firebird_columns(db, tr, t)) {
      if (c.generated) {
        Query q(
            db, tr,
            "SELECT f.RDB$COMPUTED_SOURCE FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f "
            "ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE WHERE rf.RDB$RELATION_NAME = CAST(? AS VARCHAR(63)) "
            "AND rf.RDB$FIELD_NAME = CAST(? AS VARCHAR(63))",
            {t.name, c.name});
        out += std::string(first ? "\n  " : ",\n  ") + quote_identifier(c.name) + " COMPUTED BY " +
               (q.fetch() ? q.text(0) : "(NULL)");
      } else {
        out += std::string(first ? "\n  " : ",\n  ") + quote_identifier(c.name) + " " + c.declared +
               (c.not_null ? " NOT NULL" : "");
      }
      first = false;
    }
    out += "\n);\n";
    Query pk(db, tr,
             "SELECT TRIM(s.RDB$FIELD_NAME) FROM RDB$RELATION_CONSTRAINTS rc JOIN RDB$INDEX_SEGMENTS s "
             "ON s.RDB$INDEX_NAME = rc.RDB$INDEX_NAME WHERE rc.RDB$RELATION_NAME = CAST(? AS VARCHAR(63)) "
             "AND rc.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' ORDER BY s.RDB$FIELD_POSITION",
             {t.name});
    std::string cols;
    while (pk.fetch())
      cols += (cols.empty() ? "" : ", ") + quote_identifier(pk.text(0));
    if (!cols.empty()) keys += "ALTER TABLE " + t.sql + " ADD PRIMARY KEY (" + cols + ");\n";
  }
  return out + keys + views;
}

}  // namespace kestro::service::firebird
