import { describe, expect, it } from "vitest";
import type { BackupConfig } from "../types/records";
import { buildBackupRequest, buildConnectionConfig, initialBackupConfig } from "./records";

const withDetails = (connectionDetails: BackupConfig["connectionDetails"], databaseType = "SQL Server"): BackupConfig => ({
  ...initialBackupConfig(),
  databaseType,
  connectionDetails,
});

describe("buildConnectionConfig", () => {
  it("sends only the keys that were set: a SQL Server form with just the server name", () => {
    expect(JSON.stringify(buildConnectionConfig(withDetails({ server: "db01\\SQLEXPRESS" })))).toBe(
      '{"databaseType":"SQL Server","server":"db01\\\\SQLEXPRESS"}',
    );
  });

  it("keeps a field that was typed and erased as the empty text", () => {
    const config = buildConnectionConfig(withDetails({ server: "db01", username: "" }));
    expect(Object.keys(config)).toEqual(["databaseType", "username", "server"]);
    expect(config.username).toBe("");
  });

  it("writes the keys in the service's order whatever order the form set them in, and keeps oracleType in the page", () => {
    const config = buildConnectionConfig(
      withDetails(
        {
          oracleType: "SID",
          password: "pw",
          database: "ORCL",
          port: "1521",
          host: "ora",
          username: "scott",
        },
        "Oracle",
      ),
    );
    expect(JSON.stringify(config)).toBe(
      '{"databaseType":"Oracle","host":"ora","port":"1521","database":"ORCL","username":"scott","password":"pw"}',
    );
  });

  it("keeps booleans that were turned off", () => {
    const config = buildConnectionConfig(withDetails({ useConnectionString: false, host: "h" }, "MySQL"));
    expect(JSON.stringify(config)).toBe('{"databaseType":"MySQL","host":"h","useConnectionString":false}');
  });
});

describe("buildBackupRequest", () => {
  it("fills the defaults from the initial configuration", () => {
    expect(JSON.stringify(buildBackupRequest(initialBackupConfig()))).toBe(
      '{"config":{"databaseType":"SQL Server"},"selectedTables":[],"destinationPath":"","exportFormat":"data","options":{}}',
    );
  });

  it("carries the chosen tables, folder, format and options in order", () => {
    const request = buildBackupRequest({
      databaseType: "PostgreSQL",
      connectionDetails: { host: "pg" },
      destination: "/srv/backups",
      options: { compression: "zip", exportFormat: "native", schedule: { type: "daily", time: "02:30" } },
      selectedTables: ["public.users"],
    });
    expect(JSON.stringify(request)).toBe(
      '{"config":{"databaseType":"PostgreSQL","host":"pg"},"selectedTables":["public.users"],' +
        '"destinationPath":"/srv/backups","exportFormat":"native",' +
        '"options":{"compression":"zip","exportFormat":"native","schedule":{"type":"daily","time":"02:30"}}}',
    );
  });
});
