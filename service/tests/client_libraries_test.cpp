// The database kinds' and remote stores' client libraries: none is loaded by SQLite work, and
// one that cannot be loaded fails only the requests that need it.
#include <dlfcn.h>
#include <link.h>

#include "service_fixture.hpp"

namespace {

using namespace kestro::testing;

TEST_F(ServiceTest, SqliteWorkLoadsNoClientLibrary) {
  ServiceProcess svc(dir_.path());
  EXPECT_EQ(mapped_libraries(svc.pid()), std::vector<std::string>{}) << "after start";

  const json config = sqlite_config(db_);
  for (const char* path : {"/api/test-connection", "/api/tables"}) {
    auto res = svc.post(path, config);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
  }
  auto page = svc.post("/api/table-data", {{"config", config}, {"tableName", "customers"}, {"page", 1}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
  const auto events = stream_backup(svc, backup_request(db_, dir_ / "out", {{"compression", "zip"}}));
  ASSERT_FALSE(events.empty());
  EXPECT_FALSE(events.back().value("isError", false)) << events.back().dump();
  EXPECT_EQ(mapped_libraries(svc.pid()), std::vector<std::string>{}) << "after SQLite requests and a backup";
}

// The file the dynamic loader opens for `soname` in this process.
std::string library_file(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return "";
  link_map* map = nullptr;
  const std::string file = ::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map ? map->l_name : "";
  ::dlclose(handle);
  return file;
}

TEST_F(ServiceTest, AClientLibraryThatCannotBeLoadedFailsOnlyTheRequestsThatNeedIt) {
  // Found first on LD_LIBRARY_PATH: files that are no libraries, and a real library under a
  // soname whose functions it lacks.
  const fs::path libs = dir_ / "libs";
  fs::create_directories(libs);
  for (const char* soname : {"libpq.so.5", "libodbc.so.2", "libcurl.so.4"}) {
    std::ofstream(libs / soname) << "not a shared library\n";
  }
  const std::string other = library_file("libsqlite3.so.0");
  ASSERT_FALSE(other.empty());
  fs::create_symlink(other, libs / "libmariadb.so.3");
  fs::create_symlink(other, libs / "libfbclient.so.2");
  ServiceProcess svc(dir_.path(), {{"LD_LIBRARY_PATH", libs.string()}});

  const std::string nowhere = std::to_string(free_port());
  const json postgres = {{"databaseType", "PostgreSQL"}, {"host", "127.0.0.1"},  {"port", nowhere},
                         {"database", "shop"},           {"username", "backup"}, {"password", "secret"}};
  json mysql = postgres, mariadb = postgres;
  mysql["databaseType"] = "MySQL";
  mariadb["databaseType"] = "MariaDB";
  const json odbc = {{"databaseType", "Other / ODBC"},
                     {"connectionString", "Driver=SQLite3;Database=/nowhere.db"}};
  const json firebird = {{"databaseType", "Firebird"},
                         {"database", (dir_ / "shop.fdb").string()},
                         {"username", "SYSDBA"},
                         {"password", "masterkey"}};
  const json ftp = {
      {"cloudProvider", "ftp"},
      {"cloudCredentials",
       {{"host", "127.0.0.1"}, {"port", nowhere}, {"username", "backup"}, {"password", "secret-pw"}}}};
  const std::string too_short = ", which could not be loaded: " + libs.string();
  struct Case {
    const char* path;
    json body;
    int status;
    std::string message;  // how the message starts
    const char* why;      // what the loader's own words hold
  } cases[] = {
      {"/api/test-connection", postgres, 400, "PostgreSQL needs the client library libpq.so.5" + too_short,
       "file too short"},
      {"/api/tables", mysql, 400,
       "MySQL needs the client library libmariadb.so.3, which could not be loaded: ", "undefined symbol"},
      {"/api/table-data",
       {{"config", mariadb}, {"tableName", "items"}},
       400,
       "MariaDB needs the client library libmariadb.so.3, which could not be loaded: ",
       "undefined symbol"},
      {"/api/test-connection", odbc, 400, "ODBC needs the client library libodbc.so.2" + too_short,
       "file too short"},
      {"/api/tables", firebird, 400,
       "Firebird needs the client library libfbclient.so.2, which could not be loaded: ", "undefined symbol"},
      {"/api/test-cloud-connection", ftp, 502,
       "A remote store needs the client library libcurl.so.4" + too_short, "file too short"},
  };
  // Twice: a library that failed once gives the same answer again, and nothing else.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      const std::string name = std::string(c.path) + " " + c.body.dump();
      auto res = svc.post(c.path, c.body);
      ASSERT_TRUE(res) << name;
      EXPECT_EQ(res->status, c.status) << name << ": " << res->body;
      const std::string message = json::parse(res->body).value("message", "");
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << name << ": " << message;
      EXPECT_NE(message.find(c.why), std::string::npos) << name << ": " << message;
    }
  }

  // A backup run fails as it does when its server cannot be reached, to a local folder and to a
  // remote store alike, and leaves nothing behind.
  json to_folder = backup_request(db_, dir_ / "pg-out", json::object(), {"items"});
  to_folder["config"] = postgres;
  json to_store = backup_request(db_, dir_ / "unused", {{"destinationType", "cloud"}});
  to_store["options"].update(ftp);
  const struct {
    json request;
    const char* message;
  } runs[] = {{to_folder, "PostgreSQL needs the client library libpq.so.5"},
              {to_store, "A remote store needs the client library libcurl.so.4"}};
  for (const auto& r : runs) {
    const auto events = stream_backup(svc, r.request);
    ASSERT_FALSE(events.empty()) << r.message;
    EXPECT_TRUE(events.back().value("isError", false)) << events.back().dump();
    EXPECT_NE(events.back().value("status", "").find(r.message), std::string::npos) << events.back().dump();
  }
  EXPECT_FALSE(fs::exists(dir_ / "pg-out") && !list_folder(dir_ / "pg-out").empty());

  // Everything else is served as before.
  auto tables = svc.post("/api/tables", sqlite_config(db_));
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->status, 200) << tables->body;
  const auto events = stream_backup(svc, backup_request(db_, dir_ / "sqlite-out"));
  ASSERT_FALSE(events.empty());
  EXPECT_FALSE(events.back().value("isError", false)) << events.back().dump();
  EXPECT_EQ(list_folder(dir_ / "sqlite-out").size(), 1u);
}

}  // namespace
