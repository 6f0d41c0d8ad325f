// SQLite sources: the connection test, the table list and the table data, and the kinds that are
// not supported.
#include "service_fixture.hpp"

namespace {

using namespace kestro::testing;
using namespace std::chrono_literals;

// ---- SQLite -----------------------------------------------------------------------

TEST_F(ServiceTest, TestConnectionOpensTheFileReadOnlyAndFailsClearly) {
  ServiceProcess svc(dir_.path());
  { std::ofstream(dir_ / "notes.db") << "this is not a database, just some text that is long enough"; }
  fs::create_directory(dir_ / "folder.db");
  // Each case pairs a file path with the HTTP status it must get and a phrase that must appear
  // somewhere in the reply's message.
  struct Case {
    fs::path file;
    int status;
    const char* message;
  };
  // Only db_, the fixture's database, should connect; the others cover a missing file, a text
  // file, a directory, a relative path and an empty path.
  const Case cases[] = {
      {db_, 200, "Connection successful"},
      {dir_ / "missing.db", 400, "does not exist"},
      {dir_ / "notes.db", 400, "not a readable SQLite database"},
      {dir_ / "folder.db", 400, "not a file"},
      {"relative/shop.db", 400, "absolute"},
      {"", 400, "No SQLite database file"},
  };
  for (const auto& c : cases) {
    auto res = svc.post("/api/test-connection", sqlite_config(c.file));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.file;
    const json reply = json::parse(res->body);
    // value() gives "" when the reply has no message, so find fails the check; matching a phrase
    // rather than the whole text leaves the wording around it free.
    EXPECT_NE(reply.value("message", "").find(c.message), std::string::npos) << reply.dump();
    if (c.status == 200) {
      EXPECT_TRUE(reply["databases"].is_array());
    }
  }
  // This runs after every case, missing.db included, so any open mode that creates files would
  // leave it behind.
  EXPECT_FALSE(fs::exists(dir_ / "missing.db")) << "a read-only open must not create the file";
}

TEST_F(ServiceTest, TablesListTablesAndViews) {
  ServiceProcess svc(dir_.path());
  auto res = svc.post("/api/tables", sqlite_config(db_));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // json arrays compare in order, so the names must come back sorted; the view big_orders and a
  // name with an apostrophe and spaces must appear as they are.
  EXPECT_EQ(json::parse(res->body),
            json::parse(R"(["audit","big_orders","customers","it's a table","orders"])"));

  // A missing file is refused here too, with the same phrase as in the connection test.
  auto missing = svc.post("/api/tables", sqlite_config(dir_ / "gone.db"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_NE(json::parse(missing->body).value("message", "").find("does not exist"), std::string::npos);
}

TEST_F(ServiceTest, TableDataKeepsJsonTypesAndPages) {
  ServiceProcess svc(dir_.path());
  // page numbers start at 1; the page size sets how many rows a reply carries.
  auto page = [&](const std::string& table, int number, int size) {
    json body = {{"config", sqlite_config(db_)}, {"tableName", table}, {"page", number}, {"pageSize", size}};
    return svc.post("/api/table-data", body);
  };
  auto res = page("customers", 1, 500);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const json data = json::parse(res->body);
  EXPECT_EQ(data["totalRows"], 4);
  ASSERT_EQ(data["data"].size(), 4u);
  const json& first = data["data"][0];
  // The first key of a row must be id.
  EXPECT_EQ(first.begin().key(), "id");
  EXPECT_TRUE(first["id"].is_number_integer());
  // A comma and embedded double quotes come back unchanged.
  EXPECT_EQ(first["name"], "Ada, \"the first\"");
  EXPECT_TRUE(first["score"].is_number_float());
  EXPECT_DOUBLE_EQ(first["score"].get<double>(), 9.5);
  EXPECT_EQ(first["photo"], "AP8Q");  // base64 of 00 FF 10
  const json& second = data["data"][1];
  // NULL becomes JSON null while an empty text stays "", so the two stay apart; the same holds for
  // a NULL blob.
  EXPECT_TRUE(second["name"].is_null());
  EXPECT_EQ(second["email"], "");
  EXPECT_TRUE(second["photo"].is_null());

  // Page 2 with size 2 skips two rows, so its first row is id 3, while totalRows still counts all
  // 5 rows.
  auto paged = page("orders", 2, 2);
  ASSERT_TRUE(paged);
  const json p = json::parse(paged->body);
  EXPECT_EQ(p["totalRows"], 5);
  ASSERT_EQ(p["data"].size(), 2u);
  EXPECT_EQ(p["data"][0]["id"], 3);

  // Both the table name and the column name hold spaces, and the table name holds an apostrophe;
  // both must be read back without error.
  auto quoted = page("it's a table", 1, 500);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->status, 200);
  EXPECT_EQ(json::parse(quoted->body)["data"][0]["a column"], "x");

  // A view pages like a table and reports its own row count.
  auto view = page("big_orders", 1, 500);
  ASSERT_TRUE(view);
  EXPECT_EQ(json::parse(view->body)["totalRows"], 3);

  // Names that are not the database's own run nothing.
  for (const std::string evil : {"orders; DROP TABLE customers", "customers\" --", "sqlite_schema",
                                 "orders\" WHERE 0 UNION SELECT sql, 1, 1, 1 FROM sqlite_schema --"}) {
    auto r = page(evil, 1, 10);
    ASSERT_TRUE(r);
    // None of these names is one of the database's own tables or views, so each must get 404
    // rather than a query error.
    EXPECT_EQ(r->status, 404) << evil;
  }
  // Reading customers directly afterwards shows all 4 rows still there, so none of the names ran
  // as SQL.
  EXPECT_EQ(query(db_, "SELECT count(*) FROM customers")[0][0], "4");
}

TEST_F(ServiceTest, OtherKindsAndRemoteStoresSayTheyAreNotSupported) {
  ServiceProcess svc(dir_.path());
  // SQL Server must be refused with 501 on both the connection test and the table list, and the
  // message must name the kind.
  json mssql = {{"databaseType", "SQL Server"}, {"server", "db"}, {"database", "sales"}};
  for (const char* path : {"/api/test-connection", "/api/tables"}) {
    auto res = svc.post(path, mssql);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 501);
    EXPECT_NE(json::parse(res->body).value("message", "").find("SQL Server is not supported"),
              std::string::npos);
  }
  // The reply names the provider as "Mega", not as the lowercase "mega" that was sent.
  auto cloud = svc.post("/api/test-cloud-connection", {{"cloudProvider", "mega"}});
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->status, 501);
  EXPECT_NE(json::parse(cloud->body).value("message", "").find("Mega"), std::string::npos);
  for (const char* path : {"/api/auth/url?provider=gdrive", "/api/auth/status?provider=gdrive"}) {
    auto res = svc.get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 501);
    EXPECT_NE(json::parse(res->body).value("message", "").find("Google Drive"), std::string::npos);
  }
  // dropbox gets 400, not the 501 that gdrive gets, just as the cloud connection test refuses it
  // among the bad bodies.
  auto no_provider = svc.get("/api/auth/url?provider=dropbox");
  ASSERT_TRUE(no_provider);
  EXPECT_EQ(no_provider->status, 400);

  // A run of them fails with the reason as its last event.
  json run = backup_request(db_, dir_ / "out");
  // A run for an unsupported kind is accepted as a stream, and its last event is the error that
  // names the kind.
  run["config"] = {{"databaseType", "Oracle"}, {"database", "sales"}};
  auto events = stream_backup(svc, run);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back()["isError"].get<bool>());
  EXPECT_NE(events.back()["status"].get<std::string>().find("Oracle is not supported"), std::string::npos);

  // A OneDrive destination fails the same way, and the output directory is never created, so
  // nothing is written before the failure.
  json remote =
      backup_request(db_, dir_ / "out", {{"destinationType", "cloud"}, {"cloudProvider", "onedrive"}});
  events = stream_backup(svc, remote);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back()["isError"].get<bool>());
  EXPECT_NE(events.back()["status"].get<std::string>().find("OneDrive"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

}  // namespace
