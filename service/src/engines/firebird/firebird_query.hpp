// Queries on a Firebird database through libfbclient, and their cells decoded.
#pragma once

#include <ibase.h>

#include <string>
#include <vector>

#include "kestro/client_library.hpp"

namespace kestro::service::firebird {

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

// Loaded with the first Firebird request; SourceError when it cannot be.
const Libfbclient& fbclient();

// The text of a failure the client library reported.
std::string status_text(const ISC_STATUS* status);

// One column of a result as read.
struct Cell {
  enum Kind { Null, Integer, Decimal, Real, Text, Binary, Boolean } kind = Null;
  std::string text;  // Integer, Decimal, Text, Binary
  double real = 0;
  bool flag = false;
};

// A prepared statement with its output buffers.
class Query {
 public:
  // Prepares and runs `sql` in the transaction `tr` of the database `db`, `params` bound as text.
  Query(isc_db_handle* db, isc_tr_handle* tr, const std::string& sql, const std::vector<std::string>& params);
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

  isc_db_handle* db_;
  isc_tr_handle* tr_;
  ISC_STATUS_ARRAY status_{};
  isc_stmt_handle stmt_ = 0;
  XSQLDA* out_ = nullptr;
  XSQLDA* in_ = nullptr;
  std::vector<std::string> params_;
  std::vector<short> param_ind_;
  std::vector<std::vector<char>> buffers_;
  std::vector<short> ind_;
};

}  // namespace kestro::service::firebird
