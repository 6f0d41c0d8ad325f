// The records that cross between the page and the backup service, and the
// page's own working records built from them.
//
// Every key is optional unless the record always carries it: a key the user
// never set is absent, and the receiver reads it as the default the interface
// shows for it. Text fields keep exactly what was typed (ports included).

/** The ten database kinds, in the order the page lists them. */
export const DATABASE_TYPES = [
  "SQL Server",
  "MySQL",
  "PostgreSQL",
  "MongoDB",
  "MariaDB",
  "Oracle",
  "SQLite",
  "Firebird",
  "IBM DB2",
  "Other / ODBC",
] as const;

export type DatabaseType = (typeof DATABASE_TYPES)[number];

/** The connection record sent to the service; also one saved profile. */
export interface ConnectionConfig {
  databaseType: string;
  host?: string;
  port?: string;
  database?: string;
  username?: string;
  password?: string;
  windowsAuth?: boolean;
  useConnectionString?: boolean;
  connectionString?: string;
  filePath?: string;
  server?: string;
}

/** The keys of `ConnectionConfig` after "databaseType", in the order they are sent. */
export const CONNECTION_FIELDS = [
  "host",
  "port",
  "database",
  "username",
  "password",
  "windowsAuth",
  "useConnectionString",
  "connectionString",
  "filePath",
  "server",
] as const satisfies readonly (keyof ConnectionConfig)[];

export type OracleType = "ServiceName" | "SID";

/** The values of the connection form of the chosen kind. "oracleType" never leaves the page. */
export type ConnectionDetails = Omit<ConnectionConfig, "databaseType"> & {
  oracleType?: OracleType;
};

/** One record for every remote store, so switching the provider keeps what was typed for the others. */
export interface CloudCredentials {
  host?: string;
  port?: string;
  username?: string;
  password?: string;
  path?: string;
  accessKey?: string;
  secretKey?: string;
  bucket?: string;
  region?: string;
  email?: string;
  authToken?: string;
  refreshToken?: string;
}

export interface EncryptionOptions {
  enabled?: boolean;
  password?: string;
  aes256?: boolean;
}

export type ScheduleType = "none" | "daily" | "weekly" | "monthly";

export interface ScheduleOptions {
  type?: ScheduleType;
  /** "HH:MM", 24-hour clock. */
  time?: string;
}

export interface RetentionOptions {
  enabled?: boolean;
  days?: number;
}

export type DestinationType = "local" | "cloud";
export type CloudProvider = "ftp" | "sftp" | "s3" | "onedrive" | "gdrive" | "mega";
export type ExportFormat = "data" | "native";
export type BackupMode = "schema" | "data" | "both";
export type CompressionType = "none" | "zip" | "7zip" | "gzip";

/** Only the keys the user has set are present; each keeps the place where it was first set. */
export interface BackupOptions {
  destinationType?: DestinationType;
  cloudProvider?: CloudProvider;
  cloudCredentials?: CloudCredentials;
  exportFormat?: ExportFormat;
  backupMode?: BackupMode;
  enableDateFilter?: boolean;
  dateColumn?: string;
  /** A date as year-month-day; the empty text once cleared. */
  fromDate?: string;
  toDate?: string;
  compression?: CompressionType;
  encryption?: EncryptionOptions;
  schedule?: ScheduleOptions;
  retention?: RetentionOptions;
  appendTimestamp?: boolean;
  overwrite?: boolean;
}

/** The page's working configuration of one backup; never sent as such. */
export interface BackupConfig {
  databaseType: string;
  connectionDetails: ConnectionDetails;
  destination: string;
  options: BackupOptions;
  selectedTables?: string[];
}

/** Body of a backup run and of a schedule save; one entry of the schedule list. */
export interface BackupRequest {
  config: ConnectionConfig;
  selectedTables: string[];
  destinationPath: string;
  exportFormat: ExportFormat;
  options: BackupOptions;
}

export type BackupRunStatus = "Running" | "Completed" | "Failed" | "Stopped";

/** One entry of the service's run history. Any other status text is shown unchanged. */
export interface BackupRun {
  id: string;
  databaseName: string;
  databaseType: string;
  startTime: string;
  endTime?: string;
  status: BackupRunStatus | (string & {});
  progress: number;
  type: string;
  details: string;
}

/** One event of the streaming run. */
export interface BackupProgressEvent {
  progress?: number;
  status?: string;
  isComplete?: boolean;
  isError?: boolean;
}

export interface TableDataRequest {
  config: ConnectionConfig;
  tableName: string;
  page: number;
  pageSize: number;
}

export interface TableDataPage {
  data: Record<string, unknown>[];
  totalRows: number;
}

export interface TestConnectionReply {
  message?: string;
  databases?: string[];
}

export interface MessageReply {
  message?: string;
}

export interface LogsReply {
  logs?: string;
}

export interface AuthUrlReply {
  url?: string;
}

export interface AuthStatusReply {
  success?: boolean;
  authToken?: string;
  refreshToken?: string;
}

export interface SaveLogsRequest {
  path: string;
}

export type CredentialList = ConnectionConfig[];
export type TableNameList = string[];

/** The backup service's endpoint as the shell hands it to the page. */
export interface ApiConfig {
  port: number;
  token: string;
}

/** Arguments of the shell's `api_request` command. */
export interface ApiRequestArgs {
  endpoint: string;
  method: string;
  body: string | null;
}

/** Reply of the shell's `api_request` command. */
export interface ApiResponse {
  status: number;
  body: string;
}

/** What `apiFetch` gives its caller. */
export interface ApiFetchResponse {
  /** True for a status from 200 to 299. */
  ok: boolean;
  status: number;
  /** The body parsed as JSON; null when it is empty or no valid JSON. Never fails. */
  json(): Promise<unknown>;
  /** The body exactly as received. */
  text(): Promise<string>;
}

/** The outcome line under the connection form. */
export interface StatusMessage {
  type: "success" | "error";
  text: string;
  /** Present only after a passed connection test. */
  databases?: string[];
}
