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

class PostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = new PostgresEngine(); }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  const PostgresServer& pg() const { return engine_->server(); }
  void expect_same(const std::string& restored, const std::vector<std::string>& tables) {
    for (const auto& t : tables)
      EXPECT_EQ(engine_->digest("shop", t), engine_->digest(restored, t)) << t;
  }

  static PostgresEngine* engine_;
  TempDir dir_;
};

PostgresEngine* PostgresTest::engine_ = nullptr;

const std::string kOdd = R"("Sales Dept"."Odd ""Name"", here")";
const json kAllTables = json::parse(R"(["Sales Dept.Odd \"Name\", here", "public.cheap", "public.items"])");

TEST_F(PostgresTest, LibpqIsLoadedWithTheFirstPostgresRequestAndNoOtherLibraryWith) {
  ServiceProcess svc(dir_.path());
  ASSERT_EQ(mapped_libraries(svc.pid()), std::vector<std::string>{});
  auto res = svc.post("/api/tables", pg().config("shop"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(mapped_libraries(svc.pid()), std::vector<std::string>{"libpq.so.5"});
}

TEST_F(PostgresTest, NativeBackupsRestoreWithPgRestore) {
  ServiceProcess svc(dir_.path());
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
  for (const auto& c : cases) {
    json options = c.options;
    options["appendTimestamp"] = false;
    const fs::path dest = dir_ / ("native_" + std::to_string(&c - cases));
    auto events = run_streamed(svc, engine_backup_request(pg().config("shop"), dest, options, c.tables));
    ASSERT_FALSE(events.empty()) << c.name;
    ASSERT_TRUE(events.back().value("isComplete", false)) << c.name << ": " << events.back().dump();
    fs::path dump = dest / "shop.dump";
    if (options.value("compression", "") == "gzip") {
      ASSERT_TRUE(fs::exists(dest / "shop.dump.gz")) << c.name;
      ASSERT_EQ(run_program({"/usr/bin/gzip", "-d", (dest / "shop.dump.gz").string()}).code, 0);
    }
    ASSERT_TRUE(fs::exists(dump)) << c.name;
    const std::string db = engine_->fresh_database();
    auto r = run_program({pg().bin("pg_restore"), "-h", "127.0.0.1", "-p", std::to_string(pg().port()), "-U",
                          "postgres", "-d", db, "--no-owner", dump.string()},
                         {{"PGPASSWORD", PostgresServer::password()}, {"PGCLIENTENCODING", "UTF8"}}, 60000);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    expect_same(db, c.same);
    for (const auto& t : c.missing) {
      EXPECT_NE(pg().try_sql(db, "SELECT 1 FROM " + t), "") << c.name << " " << t;
    }
    for (const auto& t : c.empty)
      EXPECT_EQ(engine_->digest(db, t), "0:") << c.name << " " << t;
  }
  // No password reached a log.
  for (const auto& e : fs::recursive_directory_iterator(svc.data_folder() / "logs")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find(PostgresServer::password()), std::string::npos) << e.path();
  }
}

TEST_F(PostgresTest, AConnectionDroppedMidRunFailsItAndLeavesNoBackupBehind) {
  ServiceProcess svc(dir_.path());
  // The server drops the connection in the middle of an export.
  pg().sql("shop", "CREATE TABLE IF NOT EXISTS locked AS SELECT g AS n FROM generate_series(1, 10) g");
  std::thread holder([&] {
    pg().sql("shop", "BEGIN; LOCK TABLE locked IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(5); COMMIT");
  });
  std::this_thread::sleep_for(300ms);
  auto started = svc.post(
      "/api/backup?runId=gone1",
      engine_backup_request(pg().config("shop"), dir_ / "c", {{"backupMode", "data"}}, {"public.locked"}));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 202);
  bool killed = false;
  for (int i = 0; i < 100 && !killed; ++i) {
    auto r = pg().sql("postgres",
                      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                      "WHERE application_name = 'kestro-api' AND wait_event_type = 'Lock'");
    killed = r.at(0).at(0) != "0";
    if (!killed) std::this_thread::sleep_for(50ms);
  }
  holder.join();
  ASSERT_TRUE(killed);
  const json run = wait_for_run(svc, "gone1");
  ASSERT_FALSE(run.is_null());
  EXPECT_EQ(run["status"], "Failed");
  EXPECT_NE(run["details"].get<std::string>().find("PostgreSQL"), std::string::npos) << run.dump();
  EXPECT_TRUE(list_folder(dir_ / "c").empty());
  pg().sql("shop", "DROP TABLE locked");
}

// A database of the objects a subset's tables lean on: a schema of its own, an enum, a
// domain, a composite type, an extension (where the server has it), a free sequence, a
// function, a partitioned table, an inheritance parent and a foreign key to a table that is
// not chosen.
std::string features_fixture(bool with_citext) {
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
)SQL";
}

// Each object of a database, by name, with what defines it: relations with their columns,
// defaults, constraints, parents and partition bounds, sequences with their values, types,
// domains, functions, schemas and extensions.
const char* kObjects = R"SQL(
SELECT c.oid::regclass::text, c.relkind::text || ' (' || coalesce((SELECT string_agg(a.attname || ' ' ||
    format_type(a.atttypid, a.atttypmod) || ' ' || a.attnotnull || ' ' || coalesce(pg_get_expr(d.adbin, d.adrelid), ''),
    ', ' ORDER BY a.attnum) FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
    WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped), '') || ') ' ||
  coalesce(pg_get_expr(c.relpartbound, c.oid), '') || ' inherits ' ||
  coalesce((SELECT string_agg(i.inhparent::regclass::text, ', ') FROM pg_inherits i WHERE i.inhrelid = c.oid), '') ||
  ' constraints ' || coalesce((SELECT string_agg(k.conname || ' ' || pg_get_constraintdef(k.oid), '; ' ORDER BY k.conname)
    FROM pg_constraint k WHERE k.conrelid = c.oid), '') ||
  CASE WHEN c.relkind = 'S' THEN ' at ' || coalesce((SELECT s.last_value::text FROM pg_sequences s
    WHERE s.schemaname = n.nspname AND s.sequencename = c.relname), 'unset') ELSE '' END
FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname IN ('crm', 'public') AND c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S')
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

TEST_F(PostgresTest, NativeSubsetsRestoreIntoAnEmptyDatabaseWithWhatTheirTablesUse) {
  const bool with_citext =
      pg().sql("postgres", "SELECT count(*) FROM pg_available_extensions WHERE name = 'citext'")
          .at(0)
          .at(0) == "1";
  if (!with_citext) std::cerr << "citext is not installed: the fixture goes without an extension\n";
  pg().sql("postgres", "CREATE DATABASE features");
  pg().sql("features", features_fixture(with_citext));
  auto objects = [&](const std::string& db) {
    std::map<std::string, std::string> out;
    for (const auto& row : pg().sql(db, kObjects))
      out[row.at(0).value_or("")] = row.at(1).value_or("NULL");
    return out;
  };
  const auto source = objects("features");

  ServiceProcess svc(dir_.path());
  std::string whole;  // the restored database of all tables
  const json kAll = json::array({"crm.alarms", "crm.customers", "crm.events", "crm.orders", "crm.owners"});
  struct Case {
    const char* name;
    json tables;
    std::string mode;
    // The relations (tables and sequences) the restored database holds; empty: every one.
    std::set<std::string> relations;
    const char* logged;  // what the run's log says of a table it took along
  } cases[] = {
      {"all tables", kAll, "both", {}, nullptr},
      {"a table whose foreign key refers to one not chosen",
       {"crm.customers"},
       "both",
       {"crm.customers", "crm.owners", "crm.ticket_no"},
       "crm.owners is in the backup although it was not chosen: the foreign key customers_owner_fkey of "
       "crm.customers refers to it"},
      {"the partitioned parent alone",
       {"crm.orders"},
       "both",
       {"crm.orders", "crm.orders_2025", "crm.orders_2026", "crm.orders_id_seq", "crm.ticket_no"},
       "crm.orders_2026 is in the backup although it was not chosen: it is a partition of crm.orders"},
      {"the inheritance parent alone",
       {"crm.events"},
       "both",
       {"crm.events", "crm.alarms", "crm.ticket_no"},
       "crm.alarms is in the backup although it was not chosen: it inherits from crm.events"},
      {"the inheritance child alone, schema only",
       {"crm.alarms"},
       "schema",
       {"crm.events", "crm.alarms", "crm.ticket_no"},
       "crm.events is in the backup although it was not chosen: crm.alarms inherits from it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir_ / ("features_" + std::to_string(&c - cases));
    auto events = run_streamed(
        svc, engine_backup_request(
                 pg().config("features"), dest,
                 {{"exportFormat", "native"}, {"backupMode", c.mode}, {"appendTimestamp", false}}, c.tables));
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
    // The README's procedure: pg_restore into a new empty database, stopping at the first error.
    const std::string db = engine_->fresh_database();
    auto r = run_program(
        {pg().bin("pg_restore"), "-h", "127.0.0.1", "-p", std::to_string(pg().port()), "-U", "postgres",
         "--no-owner", "--exit-on-error", "--dbname=" + db, (dest / "features.dump").string()},
        {{"PGPASSWORD", PostgresServer::password()}, {"PGCLIENTENCODING", "UTF8"}}, 60000);
    ASSERT_EQ(r.code, 0) << r.err;
    if (c.relations.empty()) whole = db;

    // Every schema, type, domain, function and extension; the relations the case names.
    std::map<std::string, std::string> expected;
    for (const auto& [name, text] : source) {
      const bool relation = name.rfind("crm.", 0) == 0;
      if (!relation || c.relations.empty() || c.relations.count(name)) expected[name] = text;
    }
    const auto restored = objects(db);
    for (const auto& [name, text] : expected) {
      auto it = restored.find(name);
      if (it == restored.end()) {
        ADD_FAILURE() << name << " is missing";
      } else if (c.mode == "schema" && text[0] == 'S') {
        continue;  // a schema-only dump leaves sequences at their start
      } else {
        EXPECT_EQ(text, it->second) << name;
      }
    }
    for (const auto& [name, text] : restored) {
      EXPECT_TRUE(expected.count(name)) << name << " was not asked for";
    }
    for (const auto& name :
         c.relations.empty() ? std::set<std::string>(kAll.begin(), kAll.end()) : c.relations) {
      if (restored.count(name) == 0 || source.at(name)[0] == 'S') continue;
      EXPECT_EQ(c.mode == "schema" ? "0:" : engine_->digest("features", name), engine_->digest(db, name))
          << name;
    }
    if (c.logged) {
      std::string log_text;
      for (const auto& e : fs::recursive_directory_iterator(svc.data_folder() / "logs")) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        log_text += std::string((std::istreambuf_iterator<char>(in)), {});
      }
      EXPECT_NE(log_text.find(c.logged), std::string::npos) << log_text;
    }
  }
  // After a whole restore the next serial number and ticket go on where they were.
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(pg().sql(whole, "SELECT nextval('crm.orders_id_seq'), nextval('crm.ticket_no')").at(0),
            (Row{"4", "104"}));
}

}  // namespace
