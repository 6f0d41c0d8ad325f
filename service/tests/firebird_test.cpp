// Firebird through the service on a database file opened by the embedded engine (the
// same client library that reaches a server when a host is given). Each backup is
// restored into a new database and compared through the service's own preview.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "db_servers.hpp"

namespace {

using namespace kestro::testing;

const char* kFixture = R"SQL(
CREATE TABLE items (
  id INTEGER NOT NULL PRIMARY KEY,
  name VARCHAR(100),
  price NUMERIC(18,4),
  big BIGINT,
  ratio DOUBLE PRECISION,
  created TIMESTAMP,
  sold_on DATE,
  data BLOB SUB_TYPE BINARY,
  flag BOOLEAN,
  note BLOB SUB_TYPE TEXT,
  total COMPUTED BY (price * 2)
);
INSERT INTO items VALUES (1, 'comma, "quote"', 12345678901234.5678, 9007199254740993, 0.1,
  '2026-03-01 12:00:00.5', '2026-03-01', x'00FF0A', TRUE, 'long text');
INSERT INTO items VALUES (2, '', -1.5, -5, -2.5e-300, NULL, '1999-12-31', x'', FALSE, '');
INSERT INTO items VALUES (3, NULL, NULL, NULL, NULL, NULL, '2026-06-15', NULL, NULL, NULL);
CREATE TABLE "Odd ""Name"", here" ("col ""q""" VARCHAR(20), "When" DATE);
INSERT INTO "Odd ""Name"", here" VALUES ('a', '2026-01-01');
INSERT INTO "Odd ""Name"", here" VALUES (NULL, NULL);
CREATE VIEW cheap AS SELECT id, name FROM items WHERE price < 10;
COMMIT;
)SQL";

const json kAllTables = json::parse(R"(["CHEAP", "ITEMS", "Odd \"Name\", here"])");

std::string hex_of_base64(const std::string& text) {
  std::string bytes(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) n = 0;
  if (!text.empty() && text.back() == '=') --n;
  if (text.size() > 1 && text[text.size() - 2] == '=') --n;
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += digits[static_cast<unsigned char>(bytes[i]) >> 4];
    out += digits[static_cast<unsigned char>(bytes[i]) & 15];
  }
  return out;
}

std::string literal(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

class FirebirdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "lock");
    db_ = dir_ / "shop.fdb";
    isql("CREATE DATABASE " + literal(db_.string()) + " USER 'SYSDBA' DEFAULT CHARACTER SET UTF8;\n" +
         kFixture);
  }

  std::map<std::string, std::string> env() const { return {{"FIREBIRD_LOCK", (dir_ / "lock").string()}}; }

  void isql(const std::string& script) {
    const fs::path file = dir_ / ("script_" + std::to_string(++scripts_) + ".sql");
    std::ofstream(file) << "SET SQL DIALECT 3;\n" << script;
    auto r =
        run_program({"/usr/bin/isql-fb", "-q", "-b", "-user", "SYSDBA", "-ch", "UTF8", "-i", file.string()},
                    env(), 60000);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }

  json config(const fs::path& file) const {
    return {{"databaseType", "Firebird"},
            {"database", file.string()},
            {"username", "SYSDBA"},
            {"password", "masterkey"}};
  }

  // Every row of every table through the service's preview.
  json contents(ServiceProcess& svc, const fs::path& file, const std::vector<std::string>& tables) {
    json all = json::object();
    for (const auto& t : tables) {
      auto res = svc.post("/api/table-data",
                          {{"config", config(file)}, {"tableName", t}, {"page", 1}, {"pageSize", 500}});
      EXPECT_TRUE(res && res->status == 200) << t << ": " << (res ? res->body : "");
      if (res) all[t] = json::parse(res->body)["data"];
    }
    return all;
  }

  TempDir dir_;
  fs::path db_;
  int scripts_ = 0;
};

TEST_F(FirebirdTest, ConnectListAndPreviewKeepValuesExact) {
  ServiceProcess svc(dir_.path(), env());
  auto ok = svc.post("/api/test-connection", config(db_));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  auto missing = svc.post("/api/test-connection", config(dir_ / "nothing.fdb"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_NE(missing->body.find("Cannot connect to Firebird"), std::string::npos) << missing->body;

  auto tables = svc.post("/api/tables", config(db_));
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->status, 200) << tables->body;
  EXPECT_EQ(json::parse(tables->body), kAllTables);

  const json rows = contents(svc, db_, {"ITEMS"})["ITEMS"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["ID"], 1);
  EXPECT_EQ(rows[0]["PRICE"], "12345678901234.5678");
  EXPECT_EQ(rows[0]["BIG"], "9007199254740993");
  EXPECT_EQ(rows[0]["RATIO"], 0.1);
  EXPECT_EQ(rows[0]["CREATED"], "2026-03-01T12:00:00.5000");
  EXPECT_EQ(rows[0]["SOLD_ON"], "2026-03-01");
  EXPECT_EQ(rows[0]["DATA"], "AP8K");
  EXPECT_EQ(rows[0]["FLAG"], true);
  EXPECT_EQ(rows[0]["NOTE"], "long text");
  EXPECT_EQ(rows[0]["TOTAL"], "24691357802469.1356");
  EXPECT_EQ(rows[1]["NAME"], "");
  EXPECT_TRUE(rows[2]["NAME"].is_null());

  auto bad = svc.post("/api/table-data", {{"config", config(db_)}, {"tableName", "ITEMS; DROP TABLE ITEMS"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 404);
}

TEST_F(FirebirdTest, CsvAndGbakBackupsRestoreToTheSameRows) {
  ServiceProcess svc(dir_.path(), env());
  const std::vector<std::string> names = {"ITEMS", "Odd \"Name\", here", "CHEAP"};
  const json before = contents(svc, db_, names);

  // CSV: schema.sql, then INSERTs made from the files the manifest names.
  auto events = run_streamed(
      svc, engine_backup_request(config(db_), dir_ / "csv", {{"appendTimestamp", false}}, kAllTables));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
  const fs::path folder = dir_ / "csv" / "shop";
  std::ifstream schema_in(folder / "schema.sql");
  std::string script((std::istreambuf_iterator<char>(schema_in)), {});
  std::ifstream m(folder / "manifest.json");
  const json manifest = json::parse(m);
  for (const auto& f : manifest["files"]) {
    if (f["type"] != "table") continue;
    std::string table = "\"";
    for (char c : f["table"].get<std::string>())
      table += c == '"' ? std::string("\"\"") : std::string(1, c);
    table += "\"";
    auto cells = read_csv(folder / f["file"].get<std::string>());
    for (std::size_t r = 1; r < cells.size(); ++r) {
      std::string values;
      for (std::size_t c = 0; c < cells[r].size(); ++c) {
        const auto& v = cells[r][c];
        const std::string type = f["columns"][c]["type"];
        values += c ? ", " : "";
        if (!v)
          values += "NULL";
        else if (type.find("BINARY") != std::string::npos)
          values += "x'" + hex_of_base64(v->substr(7)) + "'";
        else if (type == "BOOLEAN")
          values += *v == "1" ? "TRUE" : "FALSE";
        else
          values += literal(*v);
      }
      script += "INSERT INTO " + table + " VALUES (" + values + ");\n";
    }
  }
  const fs::path restored = dir_ / "restored.fdb";
  isql("CREATE DATABASE " + literal(restored.string()) + " USER 'SYSDBA' DEFAULT CHARACTER SET UTF8;\n" +
       script + "COMMIT;\n");
  EXPECT_EQ(contents(svc, restored, names), before);

  // Native: gbak's backup, restored with gbak.
  events = run_streamed(
      svc, engine_backup_request(config(db_), dir_ / "native",
                                 {{"appendTimestamp", false}, {"exportFormat", "native"}}, kAllTables));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
  ASSERT_TRUE(fs::exists(dir_ / "native" / "shop.fbk"));
  const fs::path from_gbak = dir_ / "from_gbak.fdb";
  auto r = run_program(
      {"/usr/bin/gbak", "-c", (dir_ / "native" / "shop.fbk").string(), from_gbak.string(), "-user", "SYSDBA"},
      env(), 60000);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(contents(svc, from_gbak, names), before);
}

TEST_F(FirebirdTest, MissingGbakFailsAtOnce) {
  TempDir empty;
  auto with_path = env();
  with_path["PATH"] = empty.path().string();
  ServiceProcess svc(dir_.path(), with_path);
  auto events = run_streamed(
      svc, engine_backup_request(config(db_), dir_ / "out", {{"exportFormat", "native"}}, {"ITEMS"}));
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().value("isError", false));
  EXPECT_NE(events.back().value("status", "").find("gbak"), std::string::npos) << events.back().dump();
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

}  // namespace
