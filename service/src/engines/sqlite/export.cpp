// A SQLite table's CSV in the common format.
#include <algorithm>
#include <cstring>

#include "engines/sqlite/sqlite_source.hpp"
#include "engines/sqlite/sqlite_sql.hpp"

namespace kestro::service {

using namespace sqlite;

long long SqliteSource::export_csv(const TableInfo& table, const std::optional<DateFilter>& filter, int fd,
                                   const std::atomic<bool>& stop, const ProgressFn& progress, CsvFile& file) {
  file.table = table.name;
  // A view, a virtual table or a plain table, in that order of checks.
  file.type = table.type == "view" ? "view" : table.is_virtual ? "virtual" : "table";
  file.columns.clear();
  std::vector<std::string> names;
  {
    // hidden 0: stored columns; generated and hidden columns are not data of their own.
    Statement c(db_, "SELECT name, type FROM pragma_table_xinfo(?) WHERE hidden = 0");
    c.bind(1, table.name);
    while (c.step()) {
      file.columns.push_back({c.text(0), c.text(1)});
      names.push_back(c.text(0));
    }
  }
  // The row id goes along: it is a column already for an INTEGER PRIMARY KEY and for the
  // first column of an R-Tree; any other table that has one gets it as a first column.
  file.rowid.clear();
  bool extra_rowid = false;
  // Views and WITHOUT ROWID tables carry no row id, so nothing is added for them.
  if (table.type == "table" && !table.without_rowid) {
    if (!table.is_virtual) {
      Statement pk(
          db_,
          "SELECT count(*), max(upper(type) = 'INTEGER'), max(name) FROM pragma_table_info(?) WHERE pk > 0");
      pk.bind(1, table.name);
      pk.step();
      // Only a single-column key declared exactly INTEGER counts: "id INTEGER PRIMARY KEY" gives
      // count 1 and match 1, so the rowid is "id", while a composite key or an INT column fails.
      if (sqlite3_column_int(pk.get(), 0) == 1 && sqlite3_column_int(pk.get(), 1) == 1)
        file.rowid = pk.text(2);
    } else {
      // An R-Tree's first column is its row id.
      if (virtual_table_definition(table.sql).rtree() && !names.empty()) file.rowid = names.front();
    }
    bool readable = true;
    if (file.rowid.empty() && table.is_virtual) {
      // Preparing a zero-row select tests whether this virtual table answers to rowid; a failure
      // to prepare leaves the row id out.
      try {
        Statement probe(db_, "SELECT rowid FROM " + quote_identifier(table.name) + " LIMIT 0");
      } catch (const SourceError&) {
        readable = false;
      }
    }
    if (file.rowid.empty() && readable) {
      // The first alias that no column takes, compared without case: a column named "ROWID" makes
      // the export use "_rowid_", and with all three taken no row id goes along.
      for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
        const bool taken = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
          return n.size() == std::strlen(candidate) && starts_with_nocase(n, candidate);
        });
        if (!taken) {
          file.rowid = candidate;
          extra_rowid = true;
          break;
        }
      }
    }
  }
  std::string sql = "SELECT ";
  std::vector<std::string> header;
  if (extra_rowid) {
    sql += file.rowid;  // a name no column has, so it reaches the row id itself
    header.push_back(file.rowid);
  }
  for (const auto& n : names) {
    // The comma goes before every name after the first, whether the row id or a column led.
    if (!header.empty()) sql += ", ";
    sql += quote_identifier(n);
    header.push_back(n);
  }
  sql += " FROM " + quote_identifier(table.name);
  // Appends the date condition and returns the bound values it needs.
  const auto [query, values] = filtered(sql, filter);
  Statement s(db_, query, values);
  sqlite3_stmt* stmt = s.get();
  // Counts the row id column too, so each row matches the header.
  const int n = sqlite3_column_count(stmt);
  try {
    CsvWriter out(fd);
    out.header(header);
    long long rows = 0;
    while (s.step()) {
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER:
            out.integer(sqlite3_column_int64(stmt, c));
            break;
          case SQLITE_FLOAT:
            out.real(sqlite3_column_double(stmt, c));
            break;
          case SQLITE_TEXT:
            out.text(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                      static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
            break;
          case SQLITE_BLOB: {
            const void* p = sqlite3_column_blob(stmt, c);
            const auto len = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
            // A zero-length blob may come back as a null pointer, so the length is forced to 0.
            out.blob(std::string_view(static_cast<const char*>(p), p ? len : 0));
            break;
          }
          default:
            out.null_value();
        }
      }
      out.end_row();
      // Every 16,384 rows: honour a stop and report progress.
      if ((++rows & 0x3fff) == 0) {
        if (stop.load()) throw Stopped();
        progress(rows);
      }
    }
    // A stop after the last row still abandons the file before it is flushed.
    if (stop.load()) throw Stopped();
    out.finish();
    file.rows = rows;
    // The final report gives the full count, which is rarely a multiple of 16,384.
    progress(rows);
    return rows;
  } catch (const Stopped&) {
    throw;
  } catch (const SourceError&) {
    throw;
  } catch (const std::runtime_error& e) {
    // Failures of CsvWriter surface as runtime_error and are shown as SourceError.
    throw SourceError(e.what());
  }
}

}  // namespace kestro::service
