#include "engines/firebird/firebird_query.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engines/source.hpp"

namespace kestro::service::firebird {
namespace {

ClientLibrary<Libfbclient> libfbclient_library("libfbclient.so.2", [](auto& library, auto& functions) {
  LIBFBCLIENT_FUNCTIONS(KESTRO_LIBRARY_RESOLVE)
});

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s;
}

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

template <class T>
T load(const char* d) {
  T n;
  std::memcpy(&n, d, sizeof n);
  return n;
}

// A date, a time of day or both as `format` writes them; a time's fraction (in ten-thousandths
// of a second) follows only when it is not zero.
// The year has four digits, as Firebird reads it back: strftime's %Y writes the year 1 as "1",
// which Firebird takes for 2001.
std::string moment(const std::tm& t, const char* format, ISC_TIME time_of_day) {
  std::string out;
  if (std::strncmp(format, "%Y", 2) == 0) {
    char year[16];
    std::snprintf(year, sizeof year, "%04d", t.tm_year + 1900);
    out = year;
    format += 2;
  }
  char when[64];
  std::strftime(when, sizeof when, format, &t);
  out += when;
  const unsigned frac = time_of_day % 10000;
  if (frac) {
    char f[8];
    std::snprintf(f, sizeof f, ".%04u", frac);
    out += f;
  }
  return out;
}

}  // namespace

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

Query::Query(isc_db_handle* db, isc_tr_handle* tr, const std::string& sql,
             const std::vector<std::string>& params)
    : db_(db), tr_(tr), params_(params) {
  if (fbclient().isc_dsql_allocate_statement(status_, db_, &stmt_)) check("prepare a query");
  out_ = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(1)));
  out_->version = SQLDA_VERSION1;
  out_->sqln = 1;
  if (fbclient().isc_dsql_prepare(status_, tr_, &stmt_, 0, sql.c_str(), SQL_DIALECT_V6, out_)) {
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
  if (fbclient().isc_dsql_execute(status_, tr_, &stmt_, SQL_DIALECT_V6, in_)) check("run a query");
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
  if (fbclient().isc_open_blob2(status_, db_, tr_, &blob, &id, 0, nullptr)) check("open a blob");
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
  switch (type) {
    case SQL_SHORT:
      integer(load<short>(d));
      break;
    case SQL_LONG:
      integer(load<ISC_LONG>(d));
      break;
    case SQL_INT64:
      integer(load<ISC_INT64>(d));
      break;
    case SQL_FLOAT:
      out.kind = Cell::Real;
      out.real = load<float>(d);
      break;
    case SQL_DOUBLE:
      out.kind = Cell::Real;
      out.real = load<double>(d);
      break;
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
      const auto len = load<unsigned short>(d);
      out.kind = v.sqlsubtype == 1 ? Cell::Binary : Cell::Text;
      out.text.assign(d + 2, len);
      break;
    }
    case SQL_TYPE_DATE: {
      std::tm t{};
      const auto date = load<ISC_DATE>(d);
      fbclient().isc_decode_sql_date(&date, &t);
      out.kind = Cell::Text;
      out.text = moment(t, "%Y-%m-%d", 0);
      break;
    }
    case SQL_TYPE_TIME: {
      std::tm t{};
      const auto time = load<ISC_TIME>(d);
      fbclient().isc_decode_sql_time(&time, &t);
      out.kind = Cell::Text;
      out.text = moment(t, "%H:%M:%S", time);
      break;
    }
    case SQL_TIMESTAMP: {
      std::tm t{};
      const auto ts = load<ISC_TIMESTAMP>(d);
      fbclient().isc_decode_timestamp(&ts, &t);
      out.kind = Cell::Text;
      out.text = moment(t, "%Y-%m-%d %H:%M:%S", ts.timestamp_time);
      break;
    }
    case SQL_BLOB: {
      out.kind = v.sqlsubtype == 1 ? Cell::Text : Cell::Binary;
      out.text = read_blob(load<ISC_QUAD>(d));
      break;
    }
    default:
      throw SourceError("Firebird gave a column of a type this service does not read: " + name(c));
  }
  return out;
}

}  // namespace kestro::service::firebird
