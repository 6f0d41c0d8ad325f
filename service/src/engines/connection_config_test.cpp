#include "engines/connection_config.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "engines/registry.hpp"

namespace kestro::service {
namespace {

TEST(ConnectionConfig, KeepsWhatWasSentInItsDeclaredOrderAndDropsTheRest) {
  const ojson sent =
      ojson::parse(R"({"server": "db", "password": "", "extra": 1, "useConnectionString": false,
                                      "databaseType": "PostgreSQL", "host": "h", "connectionString": "x"})");
  const ConnectionConfig c = ConnectionConfig::from_json(sent);
  EXPECT_EQ(c.database_type, "PostgreSQL");
  EXPECT_EQ(c.host, "h");
  EXPECT_EQ(c.password, "");  // sent empty: kept, unlike a field never sent
  EXPECT_FALSE(c.port.has_value());
  EXPECT_FALSE(c.raw());
  EXPECT_EQ(c.to_json().dump(),
            R"({"databaseType":"PostgreSQL","host":"h","password":"","useConnectionString":false,)"
            R"("connectionString":"x","server":"db"})");
  EXPECT_EQ(ConnectionConfig::from_json(c.to_json()).to_json(), c.to_json());
}

TEST(ConnectionConfig, NamesTheFirstThingThatIsWrong) {
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"([])", "config must be a JSON object"},
      {R"({"host": "h"})", "config.databaseType is missing"},
      {R"({"databaseType": "Access"})",
       R"(config.databaseType must name one of the database kinds ("SQLite", "MySQL", ...))"},
      {R"({"databaseType": 3})",
       R"(config.databaseType must name one of the database kinds ("SQLite", "MySQL", ...))"},
      {R"({"databaseType": "SQLite", "filePath": 1, "windowsAuth": 1})",
       "config.windowsAuth must be true or false"},
      {R"({"databaseType": "SQLite", "port": 5432})", "config.port must be a text"},
      {R"({"databaseType": "MySQL", "useConnectionString": "yes"})",
       "config.useConnectionString must be true or false"},
  };
  for (const auto& c : cases) {
    try {
      ConnectionConfig::from_json(ojson::parse(c.json));
      ADD_FAILURE() << c.json << " was taken";
    } catch (const BadRequest& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.json;
    }
  }
}

TEST(DatabaseKinds, TheTenKindsOfThePageAndTheSixServed) {
  std::vector<std::string> served, not_served;
  for (const auto& k : database_kinds())
    (k.open ? served : not_served).push_back(k.name);
  EXPECT_EQ(served, (std::vector<std::string>{"SQLite", "PostgreSQL", "MySQL", "MariaDB", "Firebird",
                                              "Other / ODBC"}));
  EXPECT_EQ(not_served, (std::vector<std::string>{"SQL Server", "MongoDB", "Oracle", "IBM DB2"}));
  EXPECT_EQ(
      not_supported_kind("Oracle"),
      "The database kind Oracle is not supported by this build of the backup service (it serves SQLite, "
      "PostgreSQL, MySQL, MariaDB, Firebird and Other / ODBC)");
  try {
    open_source(ConnectionConfig::from_json(ojson{{"databaseType", "IBM DB2"}}));
    ADD_FAILURE() << "IBM DB2 was opened";
  } catch (const SourceError& e) {
    EXPECT_EQ(std::string(e.what()), not_supported_kind("IBM DB2"));
  }
}

}  // namespace
}  // namespace kestro::service
