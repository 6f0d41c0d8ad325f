import { describe, expect, it } from "vitest";
import type { BackupOptions } from "../../types/records";
import { dateFilterProblem, nativeFormatLabel, retentionDays, withOption, withOptionField, type DateDrafts } from "./settingsModel";

describe("option writers", () => {
  it("add a new key last and keep a rewritten key where it was first set, at both levels", () => {
    let options: BackupOptions = {};
    options = withOption(options, "compression", "zip");
    options = withOptionField(options, "schedule", "type", "daily");
    options = withOption(options, "exportFormat", "native");
    options = withOptionField(options, "schedule", "time", "02:30");
    options = withOption(options, "compression", "gzip");
    options = withOptionField(options, "schedule", "type", "weekly");

    expect(JSON.stringify(options)).toBe(
      '{"compression":"gzip","schedule":{"type":"weekly","time":"02:30"},"exportFormat":"native"}',
    );
  });

  it("never change the record they start from", () => {
    const before: BackupOptions = { cloudCredentials: { host: "ftp.internal" } };
    const after = withOptionField(before, "cloudCredentials", "port", "2121");
    expect(before).toEqual({ cloudCredentials: { host: "ftp.internal" } });
    expect(after.cloudCredentials).toEqual({ host: "ftp.internal", port: "2121" });
  });
});

describe("retentionDays", () => {
  it.each<[string, number]>([
    ["", 30],
    ["0", 30],
    ["abc", 30],
    ["7", 7],
    ["45 days", 45],
    ["+12", 12],
    ["365", 365],
    // Beyond the field's own bounds: a negative count would have the clean-up remove every backup.
    ["-5", 1],
    ["1000", 365],
  ])("reads %j as %d", (text, days) => {
    expect(retentionDays(text)).toBe(days);
  });
});

describe("nativeFormatLabel", () => {
  it.each<[string, string]>([
    ["SQL Server", ".bak"],
    ["MySQL", ".sql"],
    ["MariaDB", ".sql"],
    ["PostgreSQL", ".dump"],
    ["Oracle", ".dmp"],
    ["MongoDB", ".bson"],
    ["SQLite", ".db / .sqlite"],
    ["Firebird", "Native Format"],
    ["IBM DB2", "Native Format"],
    ["Other / ODBC", "Native Format"],
  ])("names %s's format %j", (kind, label) => {
    expect(nativeFormatLabel(kind)).toBe(label);
  });
});

describe("dateFilterProblem", () => {
  const on = (fields: BackupOptions): BackupOptions => ({ enableDateFilter: true, dateColumn: "created_at", ...fields });

  it.each<[string, BackupOptions, DateDrafts | undefined, string | null]>([
    ["the filter off, whatever it holds", { enableDateFilter: false, fromDate: "2025-12-17", toDate: "2025-12-01" }, undefined, null],
    ["a range of one day", on({ fromDate: "2025-12-17", toDate: "2025-12-17" }), undefined, null],
    ["only a start", on({ fromDate: "2025-12-17", toDate: "" }), undefined, null],
    ["no dates at all", on({}), undefined, null],
    ["a range that ends before it starts", on({ fromDate: "2025-12-17", toDate: "2025-12-01" }), undefined,
      "The To Date 2025-12-01 is before the From Date 2025-12-17: no row can fall in that range."],
    ["a day-first date typed", on({ fromDate: "" }), { fromDate: "17/12/2025", toDate: null },
      'The From Date "17/12/2025" is not a date: type it as YYYY-MM-DD.'],
    ["a word typed", on({ toDate: "2025-12-01" }), { fromDate: null, toDate: " yesterday " },
      'The To Date "yesterday" is not a date: type it as YYYY-MM-DD.'],
    ["a stored text that is no date", on({ fromDate: "2025-02-30" }), undefined,
      'The From Date "2025-02-30" is not a date: type it as YYYY-MM-DD.'],
    ["no column named", on({ dateColumn: "  ", fromDate: "2025-12-01" }), undefined,
      "Name the date column to filter by, or turn the date filter off."],
  ])("%s", (_what, options, drafts, problem) => {
    expect(dateFilterProblem(options, drafts)).toBe(problem);
  });
});
