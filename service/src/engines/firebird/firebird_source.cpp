// Firebird through its client library (libfbclient), on a server ("host[/port]:path") or,
// without a host, on a local file through the embedded engine; gbak for native backups.
#include <ibase.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/text.hpp"
#include "engines/registry.hpp"
#include "engines/server_source.hpp"
#include "engines/tools.hpp"
#include "kestro/client_library.hpp"

namespace kestro::service {
namespace {

// The functions of libfbclient this engine calls, loaded with the first Firebird request.
// clang-format off
#define LIBFBCLIENT_FUNCTIONS(X) \
  X(fb_interpret) \
  X(isc_attach_database) \
  X(isc_close_blob) \
  X(isc_decode_sql_date) \
  X(isc_decode_sql_time) \
  X(isc_decode_timestamp) \
  X(isc_detach_database) \
  X(isc_dsql_allocate_statement) \
  X(isc_dsql_describe) \
  X(isc_dsql_execute) \
  X(isc_dsql_fetch) \
  X(isc_dsql_free_statement) \
  X(isc_dsql_prepare) \
  X(isc_get_segment) \
  X(isc_open_blob2) \
  X(isc_rollback_transaction) \
  X(isc_start_transaction)
// clang-format on

struct Libfbclient {
  LIBFBCLIENT_FUNCTIONS(KESTRO_LIBRARY_POINTER)
};

ClientLibrary<Libfbclient> libfbclient_library("libfbclient.so.2", [](auto& library, auto& functions) {
  LIBFBCLIENT_FUNCTIONS(KESTRO_LIBRARY_RESOLVE)
});

const Libfbclient& fbclient() { return libfbclient_library.get<SourceError>("Firebird"); }

std::string status_text(const ISC_STATUS* status) {
  std::string out;
  char buf[1024];
  const ISC_STATUS* p = status;
  while (fbclient().fb_interpret(buf, sizeof buf, &p) > 0) {
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no reason given" : out;
}

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s;
}

// One column of a result as read.
struct Cell {
  enum Kind { Null, Integer, Decimal, Real, Text, Binary, Boolean } kind = Null;
  std::string text;  // Integer, Decimal, Text, Binary
  double real = 0;
  bool flag = false;
};

std::string scaled(ISC_INT64 v, int scale) {
  // An exact decimal: the digits and a point `-scale` places from the right.
  const bool negative = v < 0;
  unsigned long long u =
      negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  std::string digits = std::to_string(u);
  const std::size_t places = static_cast<std::size_t>(-scale);
  while (digits.size() <= places)
    digits.insert(digits.begin(), '0');
  digits.insert(digits.end() - static_cast<std::ptrdiff_t>(places), '.');
  return (negative ? "-" : "") + digits;
}

class FirebirdSource;

// A prepared statement with its output buffers.
class Query {
 public:
  Query(FirebirdSource& source, const std::string& sql, const std::vector<std::string>& params);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  bool fetch();
  int columns() const { return out_->sqld; }
  std::string name(int c) const {
    return std::string(out_->sqlvar[c].aliasname, out_->sqlvar[c].aliasname_length);
  }
  Cell cell(int c);
  std::string text(int c) {
    Cell v = cell(c);
    return v.kind == Cell::Null ? "" : v.kind == Cell::Real ? std::to_string(v.real) : v.text;
  }
  const XSQLVAR& var(int c) const { return out_->sqlvar[c]; }

 private:
  std::string read_blob(ISC_QUAD id);
  void check(const std::string& what);

  FirebirdSource& source_;
  ISC_STATUS_ARRAY status_{};
  isc_stmt_handle stmt_ = 0;
  XSQLDA* out_ = nullptr;
  XSQLDA* in_ = nullptr;
  std::vector<std::string> params_;
  std::vector<short> param_ind_;
  std::vector<std::vector<char>> buffers_;
  std::vector<short> ind_;
};

class FirebirdSource : public ServerSource {
 public:
  explicit FirebirdSource(const ConnectionConfig& config) {
    const std::string host = config.host.value_or("");
    const std::string port = config.port.value_or("");
    path_ = config.database.value_or("");
    if (path_.empty()) throw SourceError("No Firebird database was given (its file path or alias)");
    // gbak would read a leading '-' as one of its switches.
    if (path_.front() == '-' || host.rfind("-", 0) == 0) {
      throw SourceError("A Firebird database path or host cannot begin with '-'");
    }
    target_ = host.empty() ? path_ : host + (port.empty() ? "" : "/" + port) + ":" + path_;
    user_ = config.username.value_or("");
    password_ = config.password.value_or("");
    std::string dpb(1, static_cast<char>(isc_dpb_version1));
    auto add = [&](char tag, const std::string& value) {
      if (value.size() > 255) throw SourceError("A Firebird login value is longer than 255 bytes");
      dpb += tag;
      dpb += static_cast<char>(value.size());
      dpb += value;
    };
    if (!user_.empty()) add(isc_dpb_user_name, user_);
    if (!password_.empty()) add(isc_dpb_password, password_);
    add(isc_dpb_lc_ctype, "UTF8");
    if (fbclient().isc_attach_database(status_, 0, target_.c_str(), &db_, static_cast<short>(dpb.size()),
                                       dpb.data())) {
      throw SourceError("Cannot connect to Firebird at " + target_ + ": " + status_text(status_));
    }
    start(false);
  }
  ~FirebirdSource() override {
    if (tr_) fbclient().isc_rollback_transaction(status_, &tr_);
    if (db_) fbclient().isc_detach_database(status_, &db_);
  }

  std::vector<TableInfo> tables_and_views() override {
    Query q(*this,
            "SELECT TRIM(RDB$RELATION_NAME), RDB$VIEW_BLR IS NOT NULL FROM RDB$RELATIONS "
            "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND COALESCE(RDB$RELATION_TYPE, 0) IN (0, 1) ORDER BY 1",
            {});
    std::vector<TableInfo> out;
    while (q.fetch()) {
      const std::string name = q.text(0);
      out.push_back({name, q.cell(1).flag ? "view" : "table", quoted(name)});
    }
    return out;
  }

  long long count(const TableInfo&, const std::string& sql, const std::vector<std::string>& params) override {
    Query q(*this, sql, params);
    return q.fetch() ? std::atoll(q.text(0).c_str()) : 0;
  }

  ojson page(const TableInfo& table, long long page, long long page_size) override {
    Query q(*this,
            "SELECT * FROM " + table.sql + " ROWS " + std::to_string((page - 1) * page_size + 1) + " TO " +
                std::to_string(page * page_size),
            {});
    ojson rows = ojson::array();
    while (q.fetch()) {
      ojson row = ojson::object();
      for (int c = 0; c < q.columns(); ++c) {
        const Cell v = q.cell(c);
        ojson value;
        switch (v.kind) {
          case Cell::Null:
            value = nullptr;
            break;
          case Cell::Integer:
            value = exact_integer(v.text);
            break;
          case Cell::Real:
            value = std::isfinite(v.real) ? ojson(v.real) : ojson(std::to_string(v.real));
            break;
          case Cell::Boolean:
            value = v.flag;
            break;
          case Cell::Binary:
            value = base64_encode(v.text);
            break;
          default: {
            std::string text = v.text;
            const auto type = q.var(c).sqltype & ~1;
            if (type == SQL_TIMESTAMP && text.size() > 10) text[10] = 'T';  // ISO 8601
            value = text;
          }
        }
        row[q.name(c)] = std::move(value);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::shared_ptr<void> snapshot() override {
    start(true);  // one snapshot transaction for everything the backup reads
    return nullptr;
  }

  std::string schema_sql(const std::vector<TableInfo>& chosen) override;

  long long export_csv(const TableInfo& table, const std::optional<DateFilter>& filter, int fd,
                       const std::atomic<bool>& stop, const ProgressFn& progress, CsvFile& file) override {
    std::string list;
    std::vector<std::string> header;
    for (const auto& c : export_columns(table, file, header))
      list += (list.empty() ? "" : ", ") + quoted(c.name);
    std::vector<std::string> params;
    Query q(*this, "SELECT " + list + " FROM " + table.sql + where(filter, params), params);
    CsvWriter out(fd);
    out.header(header);
    long long rows = 0;
    while (q.fetch()) {
      for (int c = 0; c < q.columns(); ++c) {
        const Cell v = q.cell(c);
        switch (v.kind) {
          case Cell::Null:
            out.null_value();
            break;
          case Cell::Integer:
          case Cell::Decimal:
            out.decimal(v.text);
            break;
          case Cell::Real:
            out.real(v.real);
            break;
          case Cell::Boolean:
            out.integer(v.flag ? 1 : 0);
            break;
          case Cell::Binary:
            out.blob(v.text);
            break;
          case Cell::Text:
            out.text(v.text);
            break;
        }
      }
      out.end_row();
      count_exported_row(rows, stop, progress);
    }
    return finish_export(out, rows, stop, file);
  }

  void check_native_tool() override { gbak(); }

  fs::path dump(const NativeRequest& request, const std::atomic<bool>& stop, const StepFn& report,
                const LogFn& log) override {
    const std::string tool = gbak();
    const fs::path target = request.folder / (request.base + ".fbk");
    if (!request.whole_database || request.mode != "both" || !request.filters.empty()) {
      log("WARN",
          "gbak backs up the whole Firebird database: the choice of tables, content and dates "
          "does not apply to a native backup");
    }
    report(10, "Backing up the database with gbak...");
    // gbak opens the database itself; an embedded engine allows one process at a time.
    if (tr_) fbclient().isc_rollback_transaction(status_, &tr_);
    if (db_) fbclient().isc_detach_database(status_, &db_);
    // The login goes through the environment, never the command line.
    std::vector<std::string> env;
    if (!user_.empty()) env.push_back("ISC_USER=" + user_);
    if (!password_.empty()) env.push_back("ISC_PASSWORD=" + password_);
    run_tool({tool, "-b", "-g", target_, target.string()}, env, -1, stop);
    return target;
  }

  std::string file_stem() const override { return fs::path(path_).stem().string(); }
  std::string database_name() const override { return path_; }
  std::string identity() const override { return "Firebird:" + target_; }

  isc_db_handle* db() { return &db_; }
  isc_tr_handle* tr() { return &tr_; }

 private:
  friend class Query;

  void start(bool snapshot) {
    if (tr_) fbclient().isc_rollback_transaction(status_, &tr_);
    // Read only: nothing is ever written to the source.
    const char tpb[] = {static_cast<char>(isc_tpb_version3), static_cast<char>(isc_tpb_read),
                        static_cast<char>(snapshot ? isc_tpb_concurrency : isc_tpb_read_committed),
                        static_cast<char>(isc_tpb_wait)};
    std::string t(tpb, sizeof tpb);
    if (!snapshot) t += static_cast<char>(isc_tpb_rec_version);
    if (fbclient().isc_start_transaction(status_, &tr_, 1, &db_, static_cast<unsigned short>(t.size()),
                                         t.data())) {
      throw SourceError("Firebird: cannot start a transaction: " + status_text(status_));
    }
  }

  std::vector<Column> column_info(const TableInfo& table) override {
    Query q(*this,
            "SELECT TRIM(rf.RDB$FIELD_NAME), f.RDB$FIELD_TYPE, COALESCE(f.RDB$FIELD_SUB_TYPE, 0), "
            "COALESCE(f.RDB$FIELD_SCALE, 0), COALESCE(f.RDB$FIELD_PRECISION, 0), "
            "COALESCE(f.RDB$CHARACTER_LENGTH, f.RDB$FIELD_LENGTH), COALESCE(f.RDB$CHARACTER_SET_ID, 0), "
            "f.RDB$COMPUTED_BLR IS NOT NULL, COALESCE(rf.RDB$NULL_FLAG, 0) "
            "FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
            "WHERE rf.RDB$RELATION_NAME = CAST(? AS VARCHAR(63)) ORDER BY rf.RDB$FIELD_POSITION",
            {table.name});
    std::vector<Column> out;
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

  std::string where(const std::optional<DateFilter>& filter, std::vector<std::string>& params) override {
    if (!filter) return "";
    auto bound = [&params](const std::string& value) {
      params.push_back(value);
      return std::string("CAST(? AS DATE)");
    };
    return " WHERE " + date_condition(*filter, "CAST(" + quoted(filter->column) + " AS DATE)", bound, bound);
  }

  std::string gbak() {
    const std::string tool = find_tool("gbak", {"/opt/firebird/bin/gbak"});
    if (tool.empty()) {
      throw SourceError("A native Firebird backup needs gbak, which is not installed on this computer");
    }
    return tool;
  }

  ISC_STATUS_ARRAY status_{};
  isc_db_handle db_ = 0;
  isc_tr_handle tr_ = 0;
  std::string path_, target_, user_, password_;
};

Query::Query(FirebirdSource& source, const std::string& sql, const std::vector<std::string>& params)
    : source_(source), params_(params) {
  if (fbclient().isc_dsql_allocate_statement(status_, source.db(), &stmt_)) check("prepare a query");
  out_ = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(1)));
  out_->version = SQLDA_VERSION1;
  out_->sqln = 1;
  if (fbclient().isc_dsql_prepare(status_, source.tr(), &stmt_, 0, sql.c_str(), SQL_DIALECT_V6, out_)) {
    check("prepare a query");
  }
  if (out_->sqld > out_->sqln) {
    const short n = out_->sqld;
    std::free(out_);
    out_ = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(n)));
    out_->version = SQLDA_VERSION1;
    out_->sqln = n;
    if (fbclient().isc_dsql_describe(status_, &stmt_, SQL_DIALECT_V6, out_)) check("describe a query");
  }
  buffers_.resize(static_cast<std::size_t>(out_->sqld));
  ind_.assign(static_cast<std::size_t>(out_->sqld), 0);
  for (int i = 0; i < out_->sqld; ++i) {
    XSQLVAR& v = out_->sqlvar[i];
    const int type = v.sqltype & ~1;
    std::size_t size = static_cast<std::size_t>(v.sqllen) + (type == SQL_VARYING ? 2 : 0);
    if (type == SQL_BLOB) size = sizeof(ISC_QUAD);
    buffers_[i].assign(std::max<std::size_t>(size, 8), 0);
    v.sqldata = buffers_[i].data();
    v.sqlind = &ind_[i];
    v.sqltype |= 1;  // every column may be NULL
  }
  if (!params_.empty()) {
    const short n = static_cast<short>(params_.size());
    in_ = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(n)));
    in_->version = SQLDA_VERSION1;
    in_->sqln = n;
    in_->sqld = n;
    param_ind_.assign(params_.size(), 0);
    for (short i = 0; i < n; ++i) {
      XSQLVAR& v = in_->sqlvar[i];
      v.sqltype = SQL_TEXT + 1;
      v.sqllen = static_cast<short>(params_[i].size());
      v.sqldata = params_[i].data();
      v.sqlind = &param_ind_[i];
      v.sqlsubtype = 0;
    }
  }
  if (fbclient().isc_dsql_execute(status_, source.tr(), &stmt_, SQL_DIALECT_V6, in_)) check("run a query");
}

Query::~Query() {
  if (stmt_) fbclient().isc_dsql_free_statement(status_, &stmt_, DSQL_drop);
  std::free(out_);
  std::free(in_);
}

void Query::check(const std::string& what) {
  const std::string text = status_text(status_);
  // Lost connections: the server is gone or shut the database down.
  if (text.find("connection") != std::string::npos || text.find("shutdown") != std::string::npos) {
    throw SourceError("The Firebird server closed the connection: " + text);
  }
  throw SourceError("Firebird could not " + what + ": " + text);
}

bool Query::fetch() {
  const ISC_STATUS rc = fbclient().isc_dsql_fetch(status_, &stmt_, SQL_DIALECT_V6, out_);
  if (rc == 100) return false;
  if (rc) check("read a row");
  return true;
}

std::string Query::read_blob(ISC_QUAD id) {
  isc_blob_handle blob = 0;
  if (fbclient().isc_open_blob2(status_, source_.db(), source_.tr(), &blob, &id, 0, nullptr))
    check("open a blob");
  std::string out;
  char buf[16384];
  for (;;) {
    unsigned short got = 0;
    const ISC_STATUS rc = fbclient().isc_get_segment(status_, &blob, &got, sizeof buf, buf);
    if (rc == 0 || status_[1] == isc_segment) {
      out.append(buf, got);
      continue;
    }
    if (status_[1] == isc_segstr_eof) break;
    fbclient().isc_close_blob(status_, &blob);
    check("read a blob");
  }
  fbclient().isc_close_blob(status_, &blob);
  return out;
}

Cell Query::cell(int c) {
  XSQLVAR& v = out_->sqlvar[c];
  Cell out;
  if (*v.sqlind < 0) return out;
  const char* d = v.sqldata;
  const int type = v.sqltype & ~1;
  auto integer = [&](ISC_INT64 n) {
    out.kind = v.sqlscale < 0 ? Cell::Decimal : Cell::Integer;
    out.text = v.sqlscale < 0 ? scaled(n, v.sqlscale) : std::to_string(n);
  };
  char when[64];
  switch (type) {
    case SQL_SHORT: {
      short n;
      std::memcpy(&n, d, sizeof n);
      integer(n);
      break;
    }
    case SQL_LONG: {
      ISC_LONG n;
      std::memcpy(&n, d, sizeof n);
      integer(n);
      break;
    }
    case SQL_INT64: {
      ISC_INT64 n;
      std::memcpy(&n, d, sizeof n);
      integer(n);
      break;
    }
    case SQL_FLOAT: {
      float f;
      std::memcpy(&f, d, sizeof f);
      out.kind = Cell::Real;
      out.real = f;
      break;
    }
    case SQL_DOUBLE: {
      double f;
      std::memcpy(&f, d, sizeof f);
      out.kind = Cell::Real;
      out.real = f;
      break;
    }
    case SQL_BOOLEAN:
      out.kind = Cell::Boolean;
      out.flag = *d != 0;
      break;
    case SQL_TEXT:
      out.kind = v.sqlsubtype == 1 ? Cell::Binary : Cell::Text;  // character set OCTETS
      out.text.assign(d, static_cast<std::size_t>(v.sqllen));
      if (out.kind == Cell::Text) out.text = rtrim(out.text);
      break;
    case SQL_VARYING: {
      unsigned short len;
      std::memcpy(&len, d, sizeof len);
      out.kind = v.sqlsubtype == 1 ? Cell::Binary : Cell::Text;
      out.text.assign(d + 2, len);
      break;
    }
    case SQL_TYPE_DATE: {
      std::tm t{};
      fbclient().isc_decode_sql_date(reinterpret_cast<const ISC_DATE*>(d), &t);
      std::strftime(when, sizeof when, "%Y-%m-%d", &t);
      out.kind = Cell::Text;
      out.text = when;
      break;
    }
    case SQL_TYPE_TIME: {
      std::tm t{};
      fbclient().isc_decode_sql_time(reinterpret_cast<const ISC_TIME*>(d), &t);
      std::strftime(when, sizeof when, "%H:%M:%S", &t);
      const unsigned frac = *reinterpret_cast<const ISC_TIME*>(d) % 10000;
      out.kind = Cell::Text;
      out.text = when;
      if (frac) {
        char f[8];
        std::snprintf(f, sizeof f, ".%04u", frac);
        out.text += f;
      }
      break;
    }
    case SQL_TIMESTAMP: {
      std::tm t{};
      const auto* ts = reinterpret_cast<const ISC_TIMESTAMP*>(d);
      fbclient().isc_decode_timestamp(ts, &t);
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
      out.kind = Cell::Text;
      out.text = when;
      const unsigned frac = ts->timestamp_time % 10000;
      if (frac) {
        char f[8];
        std::snprintf(f, sizeof f, ".%04u", frac);
        out.text += f;
      }
      break;
    }
    case SQL_BLOB: {
      ISC_QUAD id;
      std::memcpy(&id, d, sizeof id);
      out.kind = v.sqlsubtype == 1 ? Cell::Text : Cell::Binary;
      out.text = read_blob(id);
      break;
    }
    default:
      throw SourceError("Firebird gave a column of a type this service does not read: " + name(c));
  }
  return out;
}

std::string FirebirdSource::schema_sql(const std::vector<TableInfo>& chosen) {
  std::string out = "-- Schema written by kestro-api from the Firebird database " + path_ + "\n";
  std::string keys, views;
  for (const auto& t : chosen) {
    if (t.type == "view") {
      Query q(*this,
              "SELECT RDB$VIEW_SOURCE FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = CAST(? AS VARCHAR(63))",
              {t.name});
      if (q.fetch()) views += "CREATE VIEW " + t.sql + " AS " + q.text(0) + ";\n";
      continue;
    }
    out += "CREATE TABLE " + t.sql + " (";
    bool first = true;
    for (const auto& c : column_info(t)) {
      if (c.generated) {
        Query q(
            *this,
            "SELECT f.RDB$COMPUTED_SOURCE FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f "
            "ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE WHERE rf.RDB$RELATION_NAME = CAST(? AS VARCHAR(63)) "
            "AND rf.RDB$FIELD_NAME = CAST(? AS VARCHAR(63))",
            {t.name, c.name});
        out += std::string(first ? "\n  " : ",\n  ") + quoted(c.name) + " COMPUTED BY " +
               (q.fetch() ? q.text(0) : "(NULL)");
      } else {
        out += std::string(first ? "\n  " : ",\n  ") + quoted(c.name) + " " + c.declared +
               (c.not_null ? " NOT NULL" : "");
      }
      first = false;
    }
    out += "\n);\n";
    Query pk(*this,
             "SELECT TRIM(s.RDB$FIELD_NAME) FROM RDB$RELATION_CONSTRAINTS rc JOIN RDB$INDEX_SEGMENTS s "
             "ON s.RDB$INDEX_NAME = rc.RDB$INDEX_NAME WHERE rc.RDB$RELATION_NAME = CAST(? AS VARCHAR(63)) "
             "AND rc.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' ORDER BY s.RDB$FIELD_POSITION",
             {t.name});
    std::string cols;
    while (pk.fetch())
      cols += (cols.empty() ? "" : ", ") + quoted(pk.text(0));
    if (!cols.empty()) keys += "ALTER TABLE " + t.sql + " ADD PRIMARY KEY (" + cols + ");\n";
  }
  return out + keys + views;
}

}  // namespace

std::unique_ptr<Source> open_firebird(const ConnectionConfig& config) {
  return std::make_unique<FirebirdSource>(config);
}

}  // namespace kestro::service
