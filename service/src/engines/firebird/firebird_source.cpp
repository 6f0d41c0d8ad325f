// Firebird through its client library (libfbclient), on a server ("host[/port]:path") or,
// without a host, on a local file through the embedded engine; gbak for native backups.
#include <ibase.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/text.hpp"
#include "engines/firebird/firebird_query.hpp"
#include "engines/firebird/firebird_schema.hpp"
#include "engines/registry.hpp"
#include "engines/server_source.hpp"
#include "engines/tools.hpp"

namespace kestro::service {
namespace {

using namespace firebird;

// Reads one Firebird database through a single attachment (db_) and a single read-only transaction
// (tr_) that every query shares. The constructor attaches and starts a read-committed transaction.
// snapshot() swaps it for a snapshot transaction, and extract_metadata and dump detach first
// because an embedded engine lets only one process open the file. extract_metadata reattaches
// afterwards; dump leaves the source detached.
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
    // With host "db", port "3051" and path "/data/x.fdb" the target is "db/3051:/data/x.fdb"; with
    // no host it is the path alone, which the client opens through the embedded engine.
    target_ = host.empty() ? path_ : host + (port.empty() ? "" : "/" + port) + ":" + path_;
    user_ = config.username.value_or("");
    password_ = config.password.value_or("");
    connect();
    start(false);
  }
  ~FirebirdSource() override { disconnect(); }

  void connect() {
    // The DPB is a version byte followed by clusters of tag, one length byte and the value; the
    // one-byte length is why values above 255 bytes are refused. A user "ann" adds
    // isc_dpb_user_name, 3, "ann".
    std::string dpb(1, static_cast<char>(isc_dpb_version1));
    auto add = [&](char tag, const std::string& value) {
      if (value.size() > 255) throw SourceError("A Firebird login value is longer than 255 bytes");
      dpb += tag;
      dpb += static_cast<char>(value.size());
      dpb += value;
    };
    if (!user_.empty()) add(isc_dpb_user_name, user_);
    if (!password_.empty()) add(isc_dpb_password, password_);
    // UTF8 is always asked for, so text comes from the server as UTF-8 whatever the database's own
    // character set.
    add(isc_dpb_lc_ctype, "UTF8");
    if (fbclient().isc_attach_database(status_, 0, target_.c_str(), &db_, static_cast<short>(dpb.size()),
                                       dpb.data())) {
      throw SourceError("Cannot connect to Firebird at " + target_ + ": " + status_text(status_));
    }
  }
  void disconnect() {
    // The transaction only reads, so it is rolled back. Both handles are zeroed afterwards, so a
    // second call, such as the destructor's after dump, does nothing.
    if (tr_) fbclient().isc_rollback_transaction(status_, &tr_);
    if (db_) fbclient().isc_detach_database(status_, &db_);
    tr_ = 0;
    db_ = 0;
  }
  // The login for Firebird's tools, through the environment, never the command line.
  std::vector<std::string> login_env() const {
    std::vector<std::string> env;
    if (!user_.empty()) env.push_back("ISC_USER=" + user_);
    if (!password_.empty()) env.push_back("ISC_PASSWORD=" + password_);
    return env;
  }

  std::vector<TableInfo> tables_and_views() override {
    // Names are CHAR columns padded with spaces, hence TRIM. A system flag of 0 leaves out
    // Firebird's own tables; relation types 0 and 1 keep persistent tables and views; a non-null
    // view BLR marks a view.
    Query q(&db_, &tr_,
            "SELECT TRIM(RDB$RELATION_NAME), RDB$VIEW_BLR IS NOT NULL FROM RDB$RELATIONS "
            "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND COALESCE(RDB$RELATION_TYPE, 0) IN (0, 1) ORDER BY 1",
            {});
    std::vector<TableInfo> out;
    while (q.fetch()) {
      const std::string name = q.text(0);
      out.push_back({name, q.cell(1).flag ? "view" : "table", quote_identifier(name)});
    }
    return out;
  }

  long long count(const TableInfo&, const std::string& sql, const std::vector<std::string>& params) override {
    Query q(&db_, &tr_, sql, params);
    // A query that returns no row counts as 0.
    return q.fetch() ? std::atoll(q.text(0).c_str()) : 0;
  }

  ojson page(const TableInfo& table, long long page, long long page_size) override {
    // ROWS m TO n is 1-based and inclusive: page 2 with a page size of 50 reads ROWS 51 TO 100.
    Query q(&db_, &tr_,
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
            // JSON has no NaN or infinity, so such values are written as strings.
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
            // The low bit of sqltype marks a nullable column and is masked off before the type is
            // compared.
            const auto type = q.var(c).sqltype & ~1;
            // The space between a timestamp's date and time, at index 10, becomes 'T'.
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
    // No handle is returned: the snapshot is the transaction held in tr_, which later queries use.
    start(true);  // one snapshot transaction for everything the backup reads
    return nullptr;
  }

  SchemaSql schema_sql(const std::vector<TableInfo>& chosen) override {
    const std::string extracted = extract_metadata();
    // The generators' values are read in the snapshot the rows are read in, or after it.
    return firebird_schema(&db_, &tr_, path_, extracted, chosen, tables_and_views());
  }

  long long export_csv(const TableInfo& table, const std::optional<DateFilter>& filter, int fd,
                       const std::atomic<bool>& stop, const ProgressFn& progress, CsvFile& file) override {
    std::string list;
    std::vector<std::string> header;
    for (const auto& c : export_columns(table, file, header))
      list += (list.empty() ? "" : ", ") + quote_identifier(c.name);
    std::vector<std::string> params;
    // where() appends its parameters to `params`, which is then given to the query, so the '?'
    // marks and their values stay in step.
    Query q(&db_, &tr_, "SELECT " + list + " FROM " + table.sql + where(filter, params), params);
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

  // The database's whole metadata as Firebird's own extraction (isql -x) writes it. An embedded
  // engine lets one process at a time open the file: the connection is closed meanwhile and
  // opened again after, with a new snapshot.
  std::string extract_metadata() {
    const std::string tool = find_tool("isql-fb", {"/usr/bin/isql-fb", "/opt/firebird/bin/isql"});
    if (tool.empty()) {
      throw SourceError(
          "A Firebird CSV backup with its schema needs isql-fb (Firebird's isql), which is not installed "
          "on this computer");
    }
    // The extraction goes to an anonymous in-memory file, so the schema is never written to disk,
    // and MFD_CLOEXEC keeps the descriptor from being inherited past an exec.
    const int fd = ::memfd_create("kestro-isql-x", MFD_CLOEXEC);
    if (fd < 0)
      throw SourceError("Cannot make room for the Firebird schema: " + std::string(std::strerror(errno)));
    // Closer closes the descriptor on every way out of this method, thrown errors included.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    // If isql fails, a snapshot transaction is started again only if a transaction was open before
    // the detach.
    const bool snapshot = tr_ != 0;
    disconnect();
    const std::atomic<bool> never{false};
    try {
      run_tool({tool, "-x", "-ch", "UTF8", target_}, login_env(), fd, never);
    } catch (...) {
      connect();
      start(snapshot);
      throw;
    }
    connect();
    // On success a snapshot transaction is always started, so the reads that follow see the
    // database as it was after the extraction.
    start(true);
    std::string out;
    char buf[65536];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    // Output with no CREATE in it is taken as an extraction that produced no schema.
    if (out.find("CREATE") == std::string::npos) {
      throw SourceError("Firebird's metadata extraction (isql -x) wrote no schema for " + target_);
    }
    return out;
  }

  fs::path dump(const NativeRequest& request, const std::atomic<bool>& stop, const StepFn& report,
                const LogFn& log) override {
    const std::string tool = gbak();
    const fs::path target = request.folder / (request.base + ".fbk");
    // gbak writes the whole database, or its schema alone (-m); what it cannot leave out is
    // in the backup, and the run's log says so.
    const bool schema_only = request.mode == "schema";
    if (request.mode == "data") {
      log("WARN",
          "gbak cannot back up a Firebird database's rows without its schema: this native backup holds "
          "the schema and the rows");
    }
    if (!request.whole_database) {
      log("WARN",
          "gbak backs up every table of a Firebird database: this native backup holds all of them, "
          "not only the chosen ones");
    }
    if (!request.filters.empty() && !schema_only) {
      log("WARN", "The date filter does not apply to gbak: this native backup holds every row");
    }
    report(10, schema_only ? "Backing up the database's schema with gbak..."
                           : "Backing up the database with gbak...");
    // gbak opens the database itself; an embedded engine allows one process at a time.
    disconnect();
    // -b backs up and -g skips garbage collection while reading; -m, added for schema-only
    // backups, keeps the metadata alone.
    std::vector<std::string> argv = {tool, "-b", "-g"};
    if (schema_only) argv.push_back("-m");
    argv.insert(argv.end(), {target_, target.string()});
    run_tool(argv, login_env(), -1, stop);
    return target;
  }

  std::string file_stem() const override { return fs::path(path_).stem().string(); }
  std::string database_name() const override { return path_; }
  std::string identity() const override { return "Firebird:" + target_; }

 private:
  void start(bool snapshot) {
    // Any earlier transaction is rolled back, so only one transaction is ever open.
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
    return firebird_columns(&db_, &tr_, table);
  }

  bool date_type(const Column& c) const override {
    // The declared type is tested by its prefix, so DATE and TIMESTAMP match, along with any
    // longer type names that start with them.
    return c.declared.starts_with("DATE") || c.declared.starts_with("TIMESTAMP");
  }

  std::string where(const std::optional<DateFilter>& filter, std::vector<std::string>& params) override {
    if (!filter) return "";
    auto bound = [&params](const std::string& value) {
      params.push_back(value);
      // Both bounds and the column are cast to DATE, so a TIMESTAMP column is compared by its day
      // alone.
      return std::string("CAST(? AS DATE)");
    };
    return " WHERE " +
           date_condition(*filter, "CAST(" + quote_identifier(filter->column) + " AS DATE)", bound, bound);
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

}  // namespace

std::unique_ptr<Source> open_firebird(const ConnectionConfig& config) {
  return std::make_unique<FirebirdSource>(config);
}

}  // namespace kestro::service
