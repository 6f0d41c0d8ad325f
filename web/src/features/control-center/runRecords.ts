import type { BackupRequest, BackupRun } from "../../types/records";

// The service's lists are read leniently: an entry may lack any field, so
// every read goes through these helpers rather than straight to the keys.

function text(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

function configOf(entry: BackupRequest): Record<string, unknown> {
  const config = (entry as { config?: unknown } | null)?.config;
  return typeof config === "object" && config !== null ? (config as Record<string, unknown>) : {};
}

/** The name a schedule is listed under: its database, else its file (SQLite), else "Unnamed". */
export function scheduleLabel(entry: BackupRequest): string {
  return scheduleName(entry) || "Unnamed";
}

/**
 * The name the service keys a schedule by for removal. It matches the entry's
 * database, or the file path when the entry has none, which is how SQLite
 * schedules (a file and no database) are named.
 */
export function scheduleName(entry: BackupRequest): string {
  const config = configOf(entry);
  return text(config.database) ?? text(config.filePath) ?? "";
}

/**
 * What the schedule row shows of its name: a file path (a SQLite entry) is
 * cut to its file name, as the run history names such runs; the whole name
 * stays at hand as the cell's tooltip.
 */
export function scheduleShortLabel(entry: BackupRequest): string {
  const label = scheduleLabel(entry);
  if (text(configOf(entry).database) !== undefined) return label;
  const name = label.split(/[\\/]/).filter((piece) => piece !== "").pop();
  return name ?? label;
}

export function engineOf(entry: BackupRequest): string {
  const kind = configOf(entry).databaseType;
  return typeof kind === "string" ? kind : "";
}

/** "DAILY at 02:30" for a scheduled entry, "Manual Only" for one that runs only on demand. */
export function scheduleText(entry: BackupRequest): string {
  const schedule = (entry as { options?: { schedule?: { type?: unknown; time?: unknown } } } | null)?.options?.schedule;
  const type = text(schedule?.type);
  if (type === undefined || type === "none") return "Manual Only";
  const time = text(schedule?.time);
  // A schedule saved without a time still says how often it runs.
  return time === undefined ? type.toUpperCase() : `${type.toUpperCase()} at ${time}`;
}

export function formatText(entry: BackupRequest): string {
  return (entry as { exportFormat?: unknown } | null)?.exportFormat === "native" ? "Native Dump" : "Data Export";
}

const DEFAULT_PORTS: Record<string, string> = { ftp: "21", sftp: "22" };

/**
 * Where a schedule's backups go: its folder for a local destination, and for a
 * remote store the store as the service reaches it. A remote entry still carries
 * the folder of an earlier local choice, which it does not use. No secret is shown.
 */
export function destinationOf(entry: BackupRequest): string {
  const record = entry as unknown as { destinationPath?: unknown; options?: Record<string, unknown> } | null;
  const options = typeof record?.options === "object" && record.options !== null ? record.options : {};
  if (options.destinationType !== "cloud") return text(record?.destinationPath) ?? "";
  const provider = text(options.cloudProvider) ?? "ftp";
  const rawCredentials = options.cloudCredentials;
  const creds =
    typeof rawCredentials === "object" && rawCredentials !== null ? (rawCredentials as Record<string, unknown>) : {};
  const field = (key: string) => text(typeof creds[key] === "string" ? (creds[key] as string).trim() : undefined);
  const folder = (path: string | undefined) => (path === undefined ? "" : path.startsWith("/") ? path : `/${path}`);
  switch (provider) {
    case "ftp":
    case "sftp": {
      const user = field("username");
      const port = field("port") ?? DEFAULT_PORTS[provider];
      return `${provider}://${user ? `${user}@` : ""}${field("host") ?? "(no server)"}:${port}${folder(field("path"))}`;
    }
    case "s3": {
      const endpoint = field("host");
      return `s3://${field("bucket") ?? "(no bucket)"}${endpoint ? ` at ${endpoint}` : ""}`;
    }
    case "mega":
      return `Mega ${field("email") ?? "(no account)"}${folder(field("path"))}`;
    case "onedrive":
      return "Microsoft OneDrive";
    case "gdrive":
      return "Google Drive";
    default:
      return provider;
  }
}

// The fields `Date.prototype.toLocaleString()` shows when given no options, in one formatter for
// every call: that method builds a new formatter each time (some 45 KB, freed only at the page's
// next garbage collection), and a long history drawn and scrolled made hundreds of them.
const LOCAL_DATE_TIME: Intl.DateTimeFormatOptions = {
  year: "numeric",
  month: "numeric",
  day: "numeric",
  hour: "numeric",
  minute: "numeric",
  second: "numeric",
};
let localFormat: Intl.DateTimeFormat | undefined;

/** A date and time from the service in the local zone and the user's form; other text as it came. */
export function localDateTime(iso: string | undefined): string {
  if (!iso) return "";
  const when = new Date(iso);
  if (Number.isNaN(when.getTime())) return iso;
  localFormat ??= new Intl.DateTimeFormat(undefined, LOCAL_DATE_TIME);
  return localFormat.format(when);
}

const BASE36 = "0123456789abcdefghijklmnopqrstuvwxyz";

/** A fresh id of seven base-36 digits for a run started from the page. */
export function newRunId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(7));
  return Array.from(bytes, (b) => BASE36[b % 36]).join("");
}

/** The run the page lists at once for a Run Now, before the service has reported it. */
export function localRun(entry: BackupRequest, id: string, now: Date): BackupRun {
  const config = configOf(entry);
  return {
    id,
    databaseName: text(config.database) ?? "Database",
    databaseType: typeof config.databaseType === "string" ? config.databaseType : "",
    startTime: now.toISOString(),
    status: "Running",
    progress: 0,
    type: "Manual",
    details: "Initializing...",
  };
}

/**
 * The entries of a list reply: a reply that is no array is an empty list, and
 * an element that is no object is left out rather than break the table.
 */
export function listOf<T>(body: unknown): T[] {
  if (!Array.isArray(body)) return [];
  return body.filter((item) => typeof item === "object" && item !== null && !Array.isArray(item)) as T[];
}

export function isRunning(run: BackupRun | null | undefined): boolean {
  return run?.status === "Running";
}
