import { parseDateText } from "./dateTimeText";
import type {
  BackupConfig,
  BackupOptions,
  CloudCredentials,
  EncryptionOptions,
  RetentionOptions,
  ScheduleOptions,
} from "../../types/records";

export type OnConfigChange = (changes: Partial<BackupConfig>) => void;

/** The option groups that are written one field at a time. */
export interface OptionGroups {
  cloudCredentials: CloudCredentials;
  encryption: EncryptionOptions;
  schedule: ScheduleOptions;
  retention: RetentionOptions;
}

export type OptionGroup = keyof OptionGroups;

/**
 * A copy of the options with one top-level key set. Spreading keeps every key
 * where it already stands and puts a new one last, which is the order the
 * service receives them in.
 */
export function withOption<K extends keyof BackupOptions>(
  options: BackupOptions,
  key: K,
  value: BackupOptions[K],
): BackupOptions {
  return { ...options, [key]: value };
}

/** A copy of the options with one key set inside a group; an absent group starts empty. */
export function withOptionField<G extends OptionGroup, K extends keyof OptionGroups[G]>(
  options: BackupOptions,
  group: G,
  key: K,
  value: OptionGroups[G][K],
): BackupOptions {
  const current = (options[group] ?? {}) as OptionGroups[G];
  return { ...options, [group]: { ...current, [key]: value } };
}

/**
 * The options the page holds right now, per configuration owner (its
 * `onChange`). The browser sign-in can answer long after the screen that
 * started it was left; its token write must start from these, not from the
 * options that screen saw when the operator clicked. Only this screen writes
 * `options`, so what it last rendered or wrote is what the page holds.
 */
const latestOptions = new WeakMap<OnConfigChange, BackupOptions>();

export function noteOptions(owner: OnConfigChange, options: BackupOptions): void {
  latestOptions.set(owner, options);
}

export function currentOptions(owner: OnConfigChange, fallback: BackupOptions): BackupOptions {
  return latestOptions.get(owner) ?? fallback;
}

export const RETENTION_DEFAULT_DAYS = 30;
export const RETENTION_MIN_DAYS = 1;
export const RETENTION_MAX_DAYS = 365;

/**
 * The retention days of the field's text: a decimal integer read from the
 * start of the text; no number, or 0, gives the default. A number outside the
 * field's bounds is brought within them: a negative or huge count would make
 * the service's clean-up delete far more (or far less) than the operator can
 * pick with the field's own arrows.
 */
export function retentionDays(text: string): number {
  const read = Number.parseInt(text, 10);
  if (Number.isNaN(read) || read === 0) return RETENTION_DEFAULT_DAYS;
  return Math.min(RETENTION_MAX_DAYS, Math.max(RETENTION_MIN_DAYS, read));
}

/** The name of the native backup format of a database kind. */
export function nativeFormatLabel(databaseType: string): string {
  switch (databaseType) {
    case "SQL Server":
      return ".bak";
    case "MySQL":
    case "MariaDB":
      return ".sql";
    case "PostgreSQL":
      return ".dump";
    case "Oracle":
      return ".dmp";
    case "MongoDB":
      return ".bson";
    case "SQLite":
      return ".db / .sqlite";
    default:
      return "Native Format";
  }
}

/** MongoDB exports documents; every other kind exports rows. */
export function dataExportLabel(databaseType: string): string {
  return databaseType === "MongoDB" ? "JSON" : "CSV";
}

/** The tool a native backup of the kind needs on the host, where the box names one. */
export function nativeToolNote(databaseType: string): string | null {
  if (databaseType === "PostgreSQL") return "pg_dump";
  if (databaseType === "Oracle") return "exp";
  return null;
}

/** The date fields' texts that read as no date, while the operator has them in the fields. */
export interface DateDrafts {
  fromDate: string | null;
  toDate: string | null;
}

export const NO_DATE_DRAFTS: DateDrafts = { fromDate: null, toDate: null };

const DATE_CAPTIONS = { fromDate: "From Date", toDate: "To Date" } as const;

/**
 * Why the date filter, while it is on, can select no row or cannot be applied
 * at all, or null when it can run: a text in a date field that is no date, a
 * range that ends before it starts, or no column to filter by. The backup
 * service refuses the same filters; the form says so before a run is started.
 */
export function dateFilterProblem(options: BackupOptions, drafts: DateDrafts = NO_DATE_DRAFTS): string | null {
  if (options.enableDateFilter !== true) return null;
  const dates: Partial<Record<keyof DateDrafts, string>> = {};
  for (const key of ["fromDate", "toDate"] as const) {
    const stored = options[key] ?? "";
    const bad = drafts[key] ?? (stored !== "" && parseDateText(stored) !== stored ? stored : null);
    if (bad !== null) return `The ${DATE_CAPTIONS[key]} "${bad.trim()}" is not a date: type it as YYYY-MM-DD.`;
    if (stored !== "") dates[key] = stored;
  }
  if (dates.fromDate !== undefined && dates.toDate !== undefined && dates.toDate < dates.fromDate) {
    return `The To Date ${dates.toDate} is before the From Date ${dates.fromDate}: no row can fall in that range.`;
  }
  if ((options.dateColumn ?? "").trim() === "") return "Name the date column to filter by, or turn the date filter off.";
  return null;
}
