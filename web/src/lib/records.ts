import {
  CONNECTION_FIELDS,
  type BackupConfig,
  type BackupRequest,
  type ConnectionConfig,
} from "../types/records";

/** The configuration the main window starts with. */
export function initialBackupConfig(): BackupConfig {
  return {
    databaseType: "SQL Server",
    connectionDetails: {},
    destination: "",
    options: {},
  };
}

/**
 * The connection record of a configuration: "databaseType" first, then the
 * form's fields in the order the service expects. A field the user never set
 * stays out altogether (an erased one is kept as the empty text).
 */
export function buildConnectionConfig(config: BackupConfig): ConnectionConfig {
  const details = config.connectionDetails ?? {};
  const record: Record<string, unknown> = { databaseType: config.databaseType };
  for (const key of CONNECTION_FIELDS) {
    if (details[key] !== undefined) record[key] = details[key];
  }
  return record as unknown as ConnectionConfig;
}

/** The body of a backup run or a schedule save. */
export function buildBackupRequest(config: BackupConfig): BackupRequest {
  const options = config.options ?? {};
  return {
    config: buildConnectionConfig(config),
    selectedTables: config.selectedTables ?? [],
    destinationPath: config.destination ?? "",
    exportFormat: options.exportFormat ?? "data",
    options,
  };
}
