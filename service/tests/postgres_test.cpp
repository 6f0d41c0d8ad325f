// What only PostgreSQL does, against one real server for the suite: libpq loaded with the
// first request, native backups restored with pg_restore, and a connection the server drops in
// the middle of a run. What every engine does is in engine_conformance_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "engine_fixtures.hpp"

namespace {

using namespace kestro::testing;
using namespace std::chrono_literals;

// Fixture shared by every test here: a single PostgresEngine lives for the whole suite, while
// gtest builds a new fixture object for each test, so each test gets its own TempDir in dir_.
class PostgresTest : public ::testing::Test {
 protected:
  // Runs once before the first test, so every test talks to the same server and sees databases
  // that earlier tests created.
  static void SetUpTestSuite() { engine_ = new PostgresEngine(); }
  // Runs once after the last test; the pointer is nulled so the static never points at a deleted
  // engine.
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite, since it goes through the shared
  // engine_.
  const PostgresServer& pg() const { return engine_->server(); }
  // Compares each named table's digest in the source database "shop" with its digest in
  // `restored`; the table name is streamed into the failure message, and an empty list checks
  // nothing.
  void expect_same(const std::string& restored, const std::vector<std::string>& tables) {
    for (const auto& t : tables)
      EXPECT_EQ(engine_->digest("shop", t), engine_->digest(restored, t)) << t;
  }

  // Raw pointer because its lifetime is set by the suite hooks, not by any one test object.
  static PostgresEngine* engine_;
  // Per-test directory: service data and backup destinations go under it, so tests never share
  // files.
  TempDir dir_;
};

// The static member needs this one definition outside the class; it stays null until
// SetUpTestSuite runs.
PostgresEngine* PostgresTest::engine_ = nullptr;

// A qualified name in SQL quoting: the schema holds a space and the table holds a doubled quote
// and a comma, so it is used as is in digest calls and in SELECT FROM.
const std::string kOdd = R"("Sales Dept"."Odd ""Name"", here")";
// The same three tables as the service lists them: no part holds a dot or begins with a quote, so
// the odd name appears unquoted, with its quote escaped only for JSON.
const json kAllTables = json::parse(R"(["Sales Dept.Odd \"Name\", here", "public.cheap", "public.items"])");

// Expects no library from the list before any request, and exactly libpq.so.5 once the first
// PostgreSQL request has been answered.
TEST_F(PostgresTest, LibpqIsLoadedWithTheFirstPostgresRequestAndNoOtherLibraryWith) {
  // A new service process, so no earlier request in this test run can have loaded a library into
  // it.
  ServiceProcess svc(dir_.path());
  // ASSERT, not EXPECT: if something is already mapped at start, the later check would prove
  // nothing.
  ASSERT_EQ(mapped_libraries(svc.pid()), std::vector<std::string>{});
  auto res = svc.post("/api/tables", pg().config("shop"));
  // A false `res` means no HTTP response came back at all, which must stop the test before
  // `res->status` is read.
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(mapped_libraries(svc.pid()), std::vector<std::string>{"libpq.so.5"});
}

TEST_F(PostgresTest, NativeBackupsRestoreWithPgRestore) {
  ServiceProcess svc(dir_.path());
  // Each case says which tables must match the source, which must be absent and which must exist
  // without rows after the dump is restored.
  struct Case {
    const char* name;
    json options;
    json tables;
    std::vector<std::string> same;     // tables that come back whole
    std::vector<std::string> missing;  // tables that are not in the restored database
    std::vector<std::string> empty;    // tables that come back without rows
  } cases[] = {
      {"whole database", {{"exportFormat", "native"}}, kAllTables, {"items", kOdd, "cheap"}, {}, {}},
      {"one table, gzip",
       {{"exportFormat", "native"}, {"compression", "gzip"}},
       {"public.items"},
       {"items"},
       {kOdd},
       {}},
      {"schema only", {{"exportFormat", "native"}, {"backupMode", "schema"}}, kAllTables, {}, {}, {"items"}},
  };
  // Each case gets its own directory, numbered by its index: &c - cases gives 0, 1, 2, so
  // native_0, native_1 and native_2.
  for (const auto& c : cases) {
    json options = c.options;
    // Without a timestamp the dump's name is fixed, so the test can find it at dest/shop.dump.
    options["appendTimestamp"] = false;
    const fs::path dest = dir_ / ("native_" + std::to_string(&c - cases));
    // The last streamed event must report isComplete; an ASSERT here ends the whole test,
    // including the remaining cases.
    auto events = run_streamed(svc, engine_backup_request(pg().config("shop"), dest, options, c.tables));
    ASSERT_FALSE(events.empty()) << c.name;
    ASSERT_TRUE(events.back().value("isComplete", false)) << c.name << ": " << events.back().dump();
    fs::path dump = dest / "shop.dump";
    // With gzip the service leaves shop.dump.gz; gzip -d replaces it with shop.dump, so the exists
    // check below covers both kinds of case.
    if (options.value("compression", "") == "gzip") {
      ASSERT_TRUE(fs::exists(dest / "shop.dump.gz")) << c.name;
      ASSERT_EQ(run_program({"/usr/bin/gzip", "-d", (dest / "shop.dump.gz").string()}).code, 0);
    }
    ASSERT_TRUE(fs::exists(dump)) << c.name;
    // A new empty database for each case, so one restore never lands on top of another.
    const std::string db = engine_->fresh_database();
    // PGPASSWORD passes the password through the environment rather than argv; --no-owner lets the
    // objects restore without the source's roles.
    auto r = run_program({pg().bin("pg_restore"), "-h", "127.0.0.1", "-p", std::to_string(pg().port()), "-U",
                          "postgres", "-d", db, "--no-owner", dump.string()},
                         {{"PGPASSWORD", PostgresServer::password()}, {"PGCLIENTENCODING", "UTF8"}}, 60000);
    // EXPECT, so the table checks below still run and report what did come back.
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    expect_same(db, c.same);
    // try_sql gives an empty string when a statement succeeds, as the inserts near the end rely
    // on; here an error text shows that the table is absent.
    for (const auto& t : c.missing) {
      EXPECT_NE(pg().try_sql(db, "SELECT 1 FROM " + t), "") << c.name << " " << t;
    }
    // "0:" is the digest of a table with no rows, the same value the other test uses for empty
    // tables.
    for (const auto& t : c.empty)
      EXPECT_EQ(engine_->digest(db, t), "0:") << c.name << " " << t;
  }
  // No password reached a log.
  for (const auto& e : fs::recursive_directory_iterator(svc.data_folder() / "logs")) {
    // Only files are read; the directory entries themselves are skipped.
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // npos means the password's text occurs nowhere in this log file.
    EXPECT_EQ(text.find(PostgresServer::password()), std::string::npos) << e.path();
  }
}

TEST_F(PostgresTest, AConnectionDroppedMidRunFailsItAndLeavesNoBackupBehind) {
  ServiceProcess svc(dir_.path());
  // The server drops the connection in the middle of an export.
  pg().sql("shop", "CREATE TABLE IF NOT EXISTS locked AS SELECT g AS n FROM generate_series(1, 10) g");
  // The holder thread keeps an ACCESS EXCLUSIVE lock on the table for five seconds, so the
  // service's read of it waits on that lock.
  std::thread holder([&] {
    pg().sql("shop", "BEGIN; LOCK TABLE locked IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(5); COMMIT");
  });
  // Gives the holder time to take the lock first; otherwise the export could read the table before
  // it is blocked.
  std::this_thread::sleep_for(300ms);
  // The fixed runId lets wait_for_run find this run; 202 means the service accepted the backup and
  // runs it in the background.
  auto started = svc.post(
      "/api/backup?runId=gone1",
      engine_backup_request(pg().config("shop"), dir_ / "c", {{"backupMode", "data"}}, {"public.locked"}));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 202);
  // Polls up to 100 times, 50 ms apart, which is about the five seconds the lock is held. Each
  // poll terminates every 'kestro-api' backend that is waiting on a lock, and the count is how
  // many matched.
  bool killed = false;
  for (int i = 0; i < 100 && !killed; ++i) {
    auto r = pg().sql("postgres",
                      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                      "WHERE application_name = 'kestro-api' AND wait_event_type = 'Lock'");
    // A count of "0" means no backend of the service was waiting yet, so the loop sleeps and tries
    // again.
    killed = r.at(0).at(0) != "0";
    if (!killed) std::this_thread::sleep_for(50ms);
  }
  // Joined before any ASSERT, because destroying a joinable std::thread calls std::terminate.
  holder.join();
  ASSERT_TRUE(killed);
  const json run = wait_for_run(svc, "gone1");
  ASSERT_FALSE(run.is_null());
  EXPECT_EQ(run["status"], "Failed");
  // The run's details must name PostgreSQL, tying the failure to the dropped connection.
  EXPECT_NE(run["details"].get<std::string>().find("PostgreSQL"), std::string::npos) << run.dump();
  // The destination must hold nothing: a failed run leaves no partial backup behind.
  EXPECT_TRUE(list_folder(dir_ / "c").empty());
  // Reached only when every ASSERT above passed.
  pg().sql("shop", "DROP TABLE locked");
}

// A database of the features DBAs use and of the objects a subset's tables lean on: schemas
// (two with names that look alike once a dot joins them), an enum, a domain, a composite type,
// an extension (where the server has it), a free sequence, serial and identity columns, a
// generated column, CHECKs, expression and partial indexes, a trigger whose function changes
// the rows it sees inserted, a view, a partitioned table, an inheritance parent, a foreign key
// to a table that is not chosen, a function whose body reads a table, and values of many types.
std::string features_fixture(bool with_citext) {
  // The citext flag decides two things: whether the script creates the extension, and whether
  // customers.nick is citext or text. The two nextval calls move ticket_no to 101, so the two
  // customers take 102 and 103.
  return std::string(with_citext ? "CREATE EXTENSION citext;\n" : "") + R"SQL(
CREATE SCHEMA crm;
CREATE TYPE crm.mood AS ENUM ('sad', 'ok', 'happy');
CREATE DOMAIN crm.email AS text CHECK (VALUE LIKE '%@%');
CREATE TYPE crm.spot AS (x int, y int);
CREATE SEQUENCE crm.ticket_no START 100;
SELECT nextval('crm.ticket_no'), nextval('crm.ticket_no');
CREATE FUNCTION crm.shout(t text) RETURNS text LANGUAGE sql IMMUTABLE AS $$ SELECT upper(t) || '!' $$;
CREATE TABLE crm.owners (id int PRIMARY KEY, name text);
INSERT INTO crm.owners VALUES (1, 'Ann'), (2, 'Bo');
CREATE TABLE crm.customers (
  id int PRIMARY KEY, mail crm.email, mood crm.mood, spot crm.spot, nick )SQL" +
         (with_citext ? "citext" : "text") + R"SQL(,
  ticket bigint DEFAULT nextval('crm.ticket_no'), owner int REFERENCES crm.owners);
INSERT INTO crm.customers (id, mail, mood, spot, nick, owner) VALUES
  (1, 'a@x', 'happy', '(1,2)', 'Al', 1), (2, 'b@x', 'sad', NULL, NULL, 2);
CREATE TABLE crm.orders (id serial, placed date NOT NULL, note text DEFAULT crm.shout('new'),
  PRIMARY KEY (id, placed)) PARTITION BY RANGE (placed);
CREATE TABLE crm.orders_2025 PARTITION OF crm.orders FOR VALUES FROM ('2025-01-01') TO ('2026-01-01');
CREATE TABLE crm.orders_2026 PARTITION OF crm.orders FOR VALUES FROM ('2026-01-01') TO ('2027-01-01');
INSERT INTO crm.orders (placed) VALUES ('2025-05-01'), ('2026-02-01'), ('2026-03-01');
CREATE TABLE crm.events (id int, what text);
CREATE TABLE crm.alarms (level int) INHERITS (crm.events);
INSERT INTO crm.events VALUES (1, 'start');
INSERT INTO crm.alarms VALUES (2, 'fire', 5);
CREATE VIEW crm.owner_names AS SELECT name FROM crm.owners;
CREATE MATERIALIZED VIEW crm.owner_count AS SELECT count(*) AS n FROM crm.owners;
CREATE TABLE crm.rates (code text PRIMARY KEY, rate numeric);
INSERT INTO crm.rates VALUES ('EUR', 1.1);
CREATE FUNCTION crm.rate_of(c text) RETURNS numeric LANGUAGE sql STABLE
  BEGIN ATOMIC SELECT rate FROM crm.rates WHERE code = c; END;
CREATE FUNCTION crm.stamp() RETURNS trigger LANGUAGE plpgsql AS $$
  BEGIN NEW.seen := NEW.seen + 1; RETURN NEW; END $$;
CREATE TABLE crm.samples (
  id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, tags text[], doc jsonb, raw bytea,
  amount numeric(32,10), price money, at timestamptz, ratio float8, tiny real, flag boolean,
  seen int NOT NULL DEFAULT 0 CHECK (seen >= 0), span interval,
  label text GENERATED ALWAYS AS (upper(tags[1])) STORED);
CREATE INDEX samples_key ON crm.samples ((doc ->> 'k')) WHERE flag;
CREATE UNIQUE INDEX samples_tag ON crm.samples (lower(tags[1]));
CREATE TRIGGER samples_stamp BEFORE INSERT ON crm.samples FOR EACH ROW EXECUTE FUNCTION crm.stamp();
INSERT INTO crm.samples (tags, doc, raw, amount, price, at, ratio, tiny, flag, span) VALUES
  ('{a,"b, \"c\"",NULL}', '{"k": "v", "n": [1, 2.5]}', '\x00ff0d0a2c22', 1234567890123456789012.0123456789,
   12.34, '2026-03-01 12:00:00.123456+05', 'NaN', 'Infinity', true, 'P1DT2H'),
  ('{}', 'null', '\x', 'NaN', -0.5, '-infinity', '-Infinity', 1.5e-40, false, '-0.5 seconds'),
  (NULL, NULL, NULL, NULL, NULL, NULL, -0.0, 0.1, NULL, NULL);
CREATE SCHEMA "a.b";
CREATE SCHEMA a;
CREATE TABLE "a.b".c (v text);
CREATE TABLE a."b.c" (v text);
INSERT INTO "a.b".c VALUES ('in the schema with a dot');
INSERT INTO a."b.c" VALUES ('the table with a dot'), ('and its second row');
)SQL";
}

// Each object of a database, by name, with what defines it: relations with their columns,
// defaults, identity and generated columns, parents and partition bounds, sequences with their
// values, constraints, indexes, triggers and views each on their own (named "... on TABLE"),
// types, domains, functions, schemas and extensions.
const char* kObjects = R"SQL(
WITH rel AS (SELECT c.*, n.nspname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname NOT LIKE 'pg\_%' AND n.nspname <> 'information_schema')
SELECT c.oid::regclass::text, c.relkind::text || ' (' || coalesce((SELECT string_agg(a.attname || ' ' ||
    format_type(a.atttypid, a.atttypmod) || ' ' || a.attnotnull || ' ' || a.attidentity::text || a.attgenerated::text || ' ' ||
    coalesce(pg_get_expr(d.adbin, d.adrelid), ''),
    ', ' ORDER BY a.attnum) FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
    WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped), '') || ') ' ||
  coalesce(pg_get_expr(c.relpartbound, c.oid), '') || ' inherits ' ||
  coalesce((SELECT string_agg(i.inhparent::regclass::text, ', ') FROM pg_inherits i WHERE i.inhrelid = c.oid), '') ||
  CASE WHEN c.relkind = 'S' THEN ' at ' || coalesce((SELECT s.last_value::text FROM pg_sequences s
    WHERE s.schemaname = c.nspname AND s.sequencename = c.relname), 'unset') ELSE '' END ||
  CASE WHEN c.relkind IN ('v', 'm') THEN ' as ' || pg_get_viewdef(c.oid) ELSE '' END
FROM rel c WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S')
UNION ALL SELECT 'constraint ' || k.conname || ' on ' || k.conrelid::regclass::text, pg_get_constraintdef(k.oid)
FROM pg_constraint k JOIN rel c ON c.oid = k.conrelid
UNION ALL SELECT 'index ' || i.indexrelid::regclass::text || ' on ' || i.indrelid::regclass::text,
  pg_get_indexdef(i.indexrelid) FROM pg_index i JOIN rel c ON c.oid = i.indrelid
UNION ALL SELECT 'trigger ' || t.tgname || ' on ' || t.tgrelid::regclass::text, pg_get_triggerdef(t.oid)
FROM pg_trigger t JOIN rel c ON c.oid = t.tgrelid WHERE NOT t.tgisinternal
UNION ALL SELECT 'type ' || t.oid::regtype::text, t.typtype::text || ' ' ||
  coalesce((SELECT string_agg(e.enumlabel, ',' ORDER BY e.enumsortorder) FROM pg_enum e WHERE e.enumtypid = t.oid), '') ||
  ' ' || coalesce(format_type(nullif(t.typbasetype, 0), t.typtypmod), '') || ' ' ||
  coalesce((SELECT string_agg(pg_get_constraintdef(k.oid), '; ') FROM pg_constraint k WHERE k.contypid = t.oid), '')
FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace WHERE n.nspname = 'crm'
  AND (t.typtype IN ('e', 'd') OR t.typtype = 'c' AND
  (SELECT r.relkind FROM pg_class r WHERE r.oid = t.typrelid) = 'c')
UNION ALL SELECT 'function ' || p.oid::regprocedure::text, md5(pg_get_functiondef(p.oid))
FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = 'crm'
UNION ALL SELECT 'extension ' || extname, extversion FROM pg_extension
UNION ALL SELECT 'schema ' || nspname, '' FROM pg_namespace WHERE nspname NOT LIKE 'pg\_%' AND nspname <> 'information_schema'
ORDER BY 1
)SQL";

// The text of the service's log of the run that `run` made (the one run that was not there before).
std::string log_of_new_run(const ServiceProcess& svc, const std::set<std::string>& before) {
  // Returns the log of the first listed run whose id is not in `before`, or an empty string when
  // there is no new run.
  for (const auto& r : json::parse(svc.get("/api/backup/runs")->body)) {
    if (before.count(r["id"])) continue;
    return json::parse(svc.get("/api/logs/" + r["id"].get<std::string>())->body)["logs"];
  }
  return "";
}
// Ids of all runs so far; taken just before a backup so that log_of_new_run can pick out the run
// it made.
std::set<std::string> run_ids(const ServiceProcess& svc) {
  std::set<std::string> out;
  for (const auto& r : json::parse(svc.get("/api/backup/runs")->body))
    out.insert(r["id"]);
  return out;
}

TEST_F(PostgresTest, TheTableListShowsNamesThatLookAlikeApartAndEachNamesOneTable) {
  // If a listing joined parts with a bare dot, "a.b".c and a."b.c" would both read a.b.c; the
  // schema """q" begins with a quote.
  pg().sql("postgres", "CREATE DATABASE alike");
  pg().sql("alike",
           "CREATE SCHEMA \"a.b\"; CREATE SCHEMA a; CREATE SCHEMA \"\"\"q\"; CREATE TABLE \"a.b\".c (v int); "
           "CREATE TABLE a.\"b.c\" (v int); CREATE TABLE \"\"\"q\".\"x\"\"\" (v int); "
           "INSERT INTO \"a.b\".c VALUES (1); INSERT INTO a.\"b.c\" VALUES (2), (3);");
  ServiceProcess svc(dir_.path());
  auto res = svc.post("/api/tables", pg().config("alike"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // A part that holds a dot, or begins with a quote, is in double quotes.
  EXPECT_EQ(json::parse(res->body), json::parse(R"(["\"\"\"q\".x\"", "a.\"b.c\"", "\"a.b\".c"])"));
  // Each listed name is sent back as tableName. The tables hold 1 and 2 rows, so a name that
  // resolved to the wrong table would show the other count.
  for (const auto& [shown, rows] : std::map<std::string, long long>{{"\"a.b\".c", 1}, {"a.\"b.c\"", 2}}) {
    auto page =
        svc.post("/api/table-data",
                 {{"config", pg().config("alike")}, {"tableName", shown}, {"page", 1}, {"pageSize", 10}});
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200) << page->body;
    EXPECT_EQ(json::parse(page->body)["totalRows"], rows) << shown;
  }
}

TEST_F(PostgresTest, BackupsOfEveryFormatAndContentRestoreIntoAnEmptyDatabase) {
  // "1" means the server has citext available; without it the fixture runs without an extension.
  const bool with_citext =
      pg().sql("postgres", "SELECT count(*) FROM pg_available_extensions WHERE name = 'citext'")
          .at(0)
          .at(0) == "1";
  if (!with_citext) std::cerr << "citext is not installed: the fixture goes without an extension\n";
  pg().sql("postgres", "CREATE DATABASE features");
  pg().sql("features", features_fixture(with_citext));
  // Maps each object's name to its definition from kObjects; a NULL name becomes "" and a NULL
  // definition becomes "NULL", and the sorted map lets two databases be compared by name.
  auto objects = [&](const std::string& db) {
    std::map<std::string, std::string> out;
    for (const auto& row : pg().sql(db, kObjects))
      out[row.at(0).value_or("")] = row.at(1).value_or("NULL");
    return out;
  };
  // Taken before any backup, so it is the reference for every restore.
  const auto source = objects("features");

  ServiceProcess svc(dir_.path());
  std::string whole;  // the restored database of all tables
  // The expected listing holds tables, views and the materialized view, and the inheritance child
  // crm.alarms, but neither partition of crm.orders nor any sequence.
  const json kAll =
      json::array({"a.\"b.c\"", "\"a.b\".c", "crm.alarms", "crm.customers", "crm.events", "crm.orders",
                   "crm.owner_count", "crm.owner_names", "crm.owners", "crm.rates", "crm.samples"});
  {  // Every table is offered, the two whose names look alike too.
    auto listed = svc.post("/api/tables", pg().config("features"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(json::parse(listed->body), kAll);
  }
  // What every backup of chosen tables with their schema holds beyond them: the function
  // crm.rate_of reads crm.rates, and the free sequence.
  const std::set<std::string> always = {"crm.rates", "crm.ticket_no"};
  // Takes the set by value and returns it with crm.rates and crm.ticket_no added.
  auto with_always = [&](std::set<std::string> relations) {
    relations.insert(always.begin(), always.end());
    return relations;
  };
  struct Case {
    const char* name;
    bool native;
    std::string mode;
    json tables;
    // The relations (tables and sequences) the restored database holds; empty: every one.
    std::set<std::string> relations;
    std::set<std::string> without_rows;  // of those, the ones that come back empty
    std::set<std::string> left_out;      // objects of the chosen tables that are not in it
    const char* logged;                  // what the run's log says of what it took along or left out
  } cases[] = {
      {"native, all tables", true, "both", kAll, {}, {}, {}, nullptr},
      {"native, a table whose foreign key refers to one not chosen",
       true,
       "both",
       {"crm.customers"},
       with_always({"crm.customers", "crm.owners"}),
       {"crm.rates"},
       {},
       "crm.owners is in the backup although it was not chosen: the foreign key customers_owner_fkey of "
       "crm.customers refers to it"},
      {"native, the partitioned parent alone",
       true,
       "both",
       {"crm.orders"},
       with_always({"crm.orders", "crm.orders_2025", "crm.orders_2026", "crm.orders_id_seq"}),
       {"crm.rates"},
       {},
       "crm.orders_2026 is in the backup although it was not chosen: it is a partition of crm.orders"},
      {"native, the inheritance parent alone",
       true,
       "both",
       {"crm.events"},
       with_always({"crm.events", "crm.alarms"}),
       {"crm.rates"},
       {},
       "crm.alarms is in the backup although it was not chosen: it inherits from crm.events"},
      {"native, the inheritance child alone, schema only",
       true,
       "schema",
       {"crm.alarms"},
       with_always({"crm.events", "crm.alarms"}),
       {},
       {},
       "crm.events is in the backup although it was not chosen: crm.alarms inherits from it"},
      {"native, a view alone",
       true,
       "both",
       {"crm.owner_names"},
       with_always({"crm.owner_names", "crm.owners"}),
       {"crm.owners", "crm.rates"},
       {},
       "crm.owners is in the backup without its rows although it was not chosen: the view crm.owner_names "
       "reads it"},
      {"native, a materialized view alone",
       true,
       "both",
       {"crm.owner_count"},
       with_always({"crm.owner_count", "crm.owners"}),
       {"crm.rates"},
       {},
       "crm.owners is in the backup although it was not chosen: the materialized view crm.owner_count is "
       "made "
       "from it"},
      {"native, schema only, all tables", true, "schema", kAll, {}, {}, {}, nullptr},
      {"native, data only, a table whose foreign key refers to one not chosen",
       true,
       "data",
       {"crm.customers"},
       with_always({"crm.customers", "crm.owners"}),
       {"crm.rates"},
       {},
       "crm.owners is in the backup although it was not chosen: the foreign key customers_owner_fkey of "
       "crm.customers refers to it"},
      {"native, data only, all tables", true, "data", kAll, {}, {}, {}, nullptr},
      {"native, one of the tables whose names look alike",
       true,
       "both",
       {"a.\"b.c\""},
       with_always({"a.\"b.c\""}),
       {"crm.rates"},
       {},
       "crm.rates is in the backup without its rows although it was not chosen: the function "
       "crm.rate_of(text) uses it"},
      {"CSV, all tables", false, "both", kAll, {}, {}, {}, nullptr},
      {"CSV, schema only, all tables", false, "schema", kAll, {}, {}, {}, nullptr},
      {"CSV, data only, all tables", false, "data", kAll, {}, {}, {}, nullptr},
      {"CSV, a table whose foreign key refers to one not chosen",
       false,
       "both",
       {"crm.customers"},
       with_always({"crm.customers"}),
       {"crm.rates"},
       {"constraint customers_owner_fkey on crm.customers"},
       "The foreign key customers_owner_fkey of crm.customers is left out: it refers to crm.owners, whose "
       "rows are not in the backup"},
      {"CSV, data only, a table whose foreign key refers to one not chosen",
       false,
       "data",
       {"crm.customers"},
       with_always({"crm.customers"}),
       {"crm.rates"},
       {"constraint customers_owner_fkey on crm.customers"},
       nullptr},
      {"CSV, the partitioned parent alone",
       false,
       "both",
       {"crm.orders"},
       with_always({"crm.orders", "crm.orders_2025", "crm.orders_2026", "crm.orders_id_seq"}),
       {"crm.rates"},
       {},
       "crm.orders_2026 is in the backup although it was not chosen: it is a partition of crm.orders"},
      {"CSV, the inheritance parent alone: its own rows",
       false,
       "both",
       {"crm.events"},
       with_always({"crm.events"}),
       {"crm.rates"},
       {},
       nullptr},
      {"CSV, the inheritance child alone",
       false,
       "both",
       {"crm.alarms"},
       with_always({"crm.events", "crm.alarms"}),
       {"crm.events", "crm.rates"},
       {},
       "crm.events is in the backup without its rows although it was not chosen: crm.alarms inherits from "
       "it"},
      {"CSV, a view and the table of the features",
       false,
       "both",
       {"crm.owner_names", "crm.samples"},
       with_always({"crm.owner_names", "crm.owners", "crm.samples", "crm.samples_id_seq"}),
       {"crm.owners", "crm.rates"},
       {},
       "crm.owners is in the backup without its rows although it was not chosen: the view crm.owner_names "
       "reads it"},
      {"CSV, schema only, one of the tables whose names look alike",
       false,
       "schema",
       {"\"a.b\".c"},
       with_always({"\"a.b\".c"}),
       {},
       {},
       "crm.rates is in the backup without its rows although it was not chosen: the function "
       "crm.rate_of(text) uses it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index, used to name its backup directories.
    const std::string stamp = std::to_string(&c - cases);
    // A data-only backup goes into the schema of a schema-only backup of the same tables.
    std::vector<std::string> modes = {c.mode};
    // A data-only case runs twice: modes becomes {"schema", "data"}, and the schema backup runs
    // first.
    if (c.mode == "data") modes.insert(modes.begin(), "schema");
    std::map<std::string, fs::path> made;
    std::string log_text;
    for (const auto& mode : modes) {
      const fs::path dest = dir_ / ("features_" + stamp + "_" + mode);
      json options = {{"backupMode", mode}, {"appendTimestamp", false}};
      if (c.native) options["exportFormat"] = "native";
      // Read on each pass, so that log_of_new_run finds the run made by this pass alone.
      const auto before = run_ids(svc);
      auto events =
          run_streamed(svc, engine_backup_request(pg().config("features"), dest, options, c.tables));
      ASSERT_FALSE(events.empty());
      ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
      // Only the log of the case's own mode is kept; a data case's extra schema run is not
      // checked.
      if (mode == c.mode) log_text = log_of_new_run(svc, before);
      // A native backup is the single file features.dump; a CSV backup is the directory named
      // after the database.
      made[mode] = c.native ? dest / "features.dump" : dest / "features";
    }
    // The README's procedures, into a new empty database, stopping at the first error.
    const std::string db = engine_->fresh_database();
    // --exit-on-error stops pg_restore at the first error. Returning whether it exited with 0 lets
    // the callers chain steps with && so later steps are skipped after a failure.
    auto pg_restore = [&](const fs::path& dump, const std::vector<std::string>& options) {
      std::vector<std::string> argv = {pg().bin("pg_restore"),
                                       "-h",
                                       "127.0.0.1",
                                       "-p",
                                       std::to_string(pg().port()),
                                       "-U",
                                       "postgres",
                                       "--no-owner",
                                       "--exit-on-error",
                                       "--dbname=" + db};
      argv.insert(argv.end(), options.begin(), options.end());
      argv.push_back(dump.string());
      auto r = run_program(argv, {{"PGPASSWORD", PostgresServer::password()}, {"PGCLIENTENCODING", "UTF8"}},
                           60000);
      EXPECT_EQ(r.code, 0) << dump << ": " << r.err;
      return r.code == 0;
    };
    // The native, both, all-tables case records its database; its sequences are checked further
    // down and the final ASSERT requires that this case got this far.
    if (c.native && c.mode == "both" && c.relations.empty()) whole = db;
    bool restored_all = true;
    // pg_restore's pre-data section of the schema dump creates the types and tables, the data dump
    // fills them, and post-data then adds the indexes, constraints and triggers over the loaded
    // rows.
    if (c.native && c.mode == "data") {
      restored_all = pg_restore(made["schema"], {"--section=pre-data"}) && pg_restore(made["data"], {}) &&
                     pg_restore(made["schema"], {"--section=post-data"});
    } else if (c.native) {
      restored_all = pg_restore(made[c.mode], {});
    } else {
      // For a data-only CSV case the earlier schema backup's directory is passed along; otherwise
      // the path is empty.
      restored_all =
          engine_->restore_csv(made[c.mode], db, made.count("schema") ? made["schema"] : fs::path());
    }
    if (!restored_all) continue;  // the failure is reported; the next case goes on

    // Every schema, type, domain, function and extension; the relations the case names, with
    // their constraints, indexes and triggers but those it leaves out.
    auto of_relation = [](const std::string& name) -> std::string {
      if (name.rfind("constraint ", 0) == 0 || name.rfind("index ", 0) == 0 || name.rfind("trigger ", 0) == 0)
        return name.substr(name.rfind(" on ") + 4);
      if (name.find(' ') == std::string::npos || name[0] == '"') return name;
      return "";
    };
    // Objects not tied to a relation are always expected. Tied ones are expected only when the
    // case names no relations or names theirs, and left_out entries are dropped first.
    std::map<std::string, std::string> expected;
    for (const auto& [name, text] : source) {
      const std::string relation = of_relation(name);
      if (c.left_out.count(name)) continue;
      if (relation.empty() || c.relations.empty() || c.relations.count(relation)) expected[name] = text;
    }
    const auto restored = objects(db);
    for (const auto& [name, text] : expected) {
      auto it = restored.find(name);
      if (it == restored.end()) {
        ADD_FAILURE() << name << " is missing";
      } else if (c.native && c.mode == "schema" && text[0] == 'S') {
        continue;  // a native schema-only dump leaves sequences at their start
      } else {
        EXPECT_EQ(text, it->second) << name;
      }
    }
    // The reverse check: any relation or object the restore pulled in beyond `expected` fails.
    for (const auto& [name, text] : restored) {
      EXPECT_TRUE(expected.count(name)) << name << " was not asked for";
    }
    // Row by row, each table's own.
    std::set<std::string> relations = c.relations;
    // An empty set means every relation, namely each source name that of_relation maps to itself.
    if (relations.empty()) {
      for (const auto& [name, text] : source)
        if (of_relation(name) == name) relations.insert(name);
    }
    for (const auto& name : relations) {
      // Sequences and plain views have no rows of their own to compare.
      if (restored.count(name) == 0 || source.at(name)[0] == 'S' || source.at(name)[0] == 'v') continue;
      // A materialized view is filled from the rows: not at all by a native dump without its rows,
      // from the empty tables by a CSV schema.
      if (source.at(name)[0] == 'm' && (c.mode == "schema" || (c.native && c.mode == "data"))) continue;
      // For example, in the view-alone case crm.owners is in without_rows, so its restored digest
      // must be "0:".
      const bool empty = c.mode == "schema" || c.without_rows.count(name);
      EXPECT_EQ(empty ? "0:" : engine_->digest("features", name), engine_->digest(db, name)) << name;
    }
    // The log must contain the case's sentence about what was taken along or left out.
    if (c.logged) {
      EXPECT_NE(log_text.find(c.logged), std::string::npos) << log_text;
    }
    // A schema-only restore has no rows, so there are no numbers to continue.
    if (c.mode == "schema") continue;
    // In the source, three orders took ids 1 to 3; ticket_no gave 100 and 101 to the two nextval
    // calls, then 102 and 103 to the customers. So the next values must be 4 and 104.
    if (db == whole) {  // the next serial number and ticket go on where they were
      EXPECT_EQ(pg().sql(whole, "SELECT nextval('crm.orders_id_seq'), nextval('crm.ticket_no')").at(0),
                (Row{"4", "104"}));
    }
    // The next rows inserted take numbers no row has.
    for (const auto& [table, insert] : std::map<std::string, std::string>{
             {"crm.orders", "INSERT INTO crm.orders (placed) VALUES ('2026-04-01')"},
             {"crm.samples", "INSERT INTO crm.samples (tags) VALUES ('{new}')"},
             {"crm.customers", "INSERT INTO crm.customers (id) VALUES (3)"}}) {
      // Only tables that this restore holds are inserted into.
      if (!relations.count(table)) continue;
      // Each insert takes its key from a serial, an identity or a default; a sequence restored
      // behind the rows would clash with an existing key.
      EXPECT_EQ(pg().try_sql(db, insert), "") << table;
    }
    // The new customer's default ticket must be above every restored ticket, which shows ticket_no
    // went on past 103.
    if (relations.count("crm.customers")) {
      EXPECT_EQ(pg().sql(db,
                         "SELECT ticket > ALL(SELECT ticket FROM crm.customers WHERE id <> 3) FROM "
                         "crm.customers WHERE id = 3")
                    .at(0)
                    .at(0),
                "t");
    }
  }
  // Empty only if the native all-tables case never reached its restore.
  ASSERT_FALSE(whole.empty());
}

}  // namespace
