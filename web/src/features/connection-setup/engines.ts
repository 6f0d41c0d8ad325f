import type { DatabaseType } from "../../types/records";

export interface EngineEntry {
  /** Both the label shown and the "databaseType" value. */
  name: DatabaseType;
  /** Root-relative name of the kind's image among the embedded assets. */
  icon: string;
}

export const engineList: readonly EngineEntry[] = [
  { name: "SQL Server", icon: "/sqlserver.svg" },
  { name: "MySQL", icon: "/mysql.svg" },
  { name: "PostgreSQL", icon: "/postgresql.svg" },
  { name: "MongoDB", icon: "/mongo.svg" },
  { name: "MariaDB", icon: "/mariadb.svg" },
  { name: "Oracle", icon: "/oracledb.svg" },
  { name: "SQLite", icon: "/sqlite.svg" },
  { name: "Firebird", icon: "/firebird.png" },
  { name: "IBM DB2", icon: "/DB2.png" },
  { name: "Other / ODBC", icon: "/odbcdb.svg" },
];

export function engineIcon(name: string): string | undefined {
  return engineList.find((engine) => engine.name === name)?.icon;
}
