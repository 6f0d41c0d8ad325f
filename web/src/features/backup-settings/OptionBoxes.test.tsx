import { fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BackupOptions } from "../../types/records";
import { parseDateText, parseTimeText } from "./dateTimeText";
import { flush, renderSettings } from "./renderSettings.testing";

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
});
afterEach(() => {
  vi.useRealTimers();
});

const box = (title: string) => screen.getByRole("region", { name: title });
const check = (name: string) => screen.getByRole("checkbox", { name });
const radio = (name: string) => screen.getByRole("radio", { name });

describe("option boxes with nothing touched", () => {
  it("show every default and hold no option", async () => {
    const s = renderSettings({ destination: "/srv" });
    await flush();
    expect(radio("Data Export (CSV)")).toBeChecked();
    expect(radio("Schema & Data")).toBeChecked();
    expect(check("Filter by Date Range")).not.toBeChecked();
    expect(screen.getByLabelText("Format")).toHaveValue("none");
    expect(check("Enable Encryption")).not.toBeChecked();
    expect(screen.getByLabelText("Frequency")).toHaveValue("none");
    expect(screen.queryByLabelText("Time")).not.toBeInTheDocument();
    expect(check("Auto-delete old backups")).not.toBeChecked();
    expect(check("Append Current Date/Time to Filename")).toBeChecked();
    expect(check("Overwrite existing files with the same name")).not.toBeChecked();
    expect(s.options()).toEqual({});
  });

  it("stand in grid order, destination and general options across both columns", () => {
    renderSettings({ destination: "/srv" });
    const titles = screen.getAllByRole("region").map((r) => within(r).getByRole("heading").textContent);
    expect(titles).toEqual([
      "Destination",
      "Export Format",
      "Backup Content",
      "Data Filtering",
      "Compression",
      "Encryption",
      "Scheduling",
      "Retention Policy",
      "General Options",
    ]);
    expect(box("Destination")).toHaveClass("col-span-2");
    expect(box("General Options")).toHaveClass("col-span-2");
    expect(box("Retention Policy")).not.toHaveClass("col-span-2");
  });
});

describe("each control writes its own option only", () => {
  type Act = (s: ReturnType<typeof renderSettings>) => Promise<void> | void;
  it.each<[string, Act, BackupOptions]>([
    ["native export", (s) => s.user.click(radio("Native Full Backup (.bak)")), { exportFormat: "native" }],
    ["schema only", (s) => s.user.click(radio("Schema Only (Structure)")), { backupMode: "schema" }],
    ["date filter on", (s) => s.user.click(check("Filter by Date Range")), { enableDateFilter: true }],
    ["compression", (s) => s.user.selectOptions(screen.getByLabelText("Format"), "7zip"), { compression: "7zip" }],
    ["encryption on", (s) => s.user.click(check("Enable Encryption")), { encryption: { enabled: true } }],
    ["frequency", (s) => s.user.selectOptions(screen.getByLabelText("Frequency"), "weekly"), { schedule: { type: "weekly" } }],
    ["retention on", (s) => s.user.click(check("Auto-delete old backups")), { retention: { enabled: true } }],
    ["overwrite", (s) => s.user.click(check("Overwrite existing files with the same name")), { overwrite: true }],
  ])("%s", async (_name, act, expected) => {
    const s = renderSettings({ destination: "/srv" });
    await act(s);
    expect(s.options()).toEqual(expected);
  });

  it("keeps each key where it was first set and lets a group keep its other keys", async () => {
    const s = renderSettings({ destination: "/srv" });
    await s.user.selectOptions(screen.getByLabelText("Frequency"), "daily");
    fireEvent.change(screen.getByLabelText("Time"), { target: { value: "23:15" } });
    await s.user.selectOptions(screen.getByLabelText("Format"), "zip");
    await s.user.selectOptions(screen.getByLabelText("Frequency"), "monthly");
    await s.user.selectOptions(screen.getByLabelText("Format"), "gzip");
    expect(JSON.stringify(s.options())).toBe('{"schedule":{"type":"monthly","time":"23:15"},"compression":"gzip"}');
  });
});

describe("switches hide what they reveal and keep its values", () => {
  it("date filter", async () => {
    const s = renderSettings({ destination: "/srv" });
    await s.user.click(check("Filter by Date Range"));
    await s.user.type(screen.getByLabelText("Date Column Name"), "CreatedAt");
    fireEvent.change(screen.getByLabelText("From Date"), { target: { value: "2024-01-01" } });
    fireEvent.change(screen.getByLabelText("To Date"), { target: { value: "2024-03-31" } });
    fireEvent.change(screen.getByLabelText("To Date"), { target: { value: "" } });
    await s.user.click(check("Filter by Date Range"));

    expect(screen.queryByLabelText("Date Column Name")).not.toBeInTheDocument();
    expect(s.options()).toEqual({ enableDateFilter: false, dateColumn: "CreatedAt", fromDate: "2024-01-01", toDate: "" });
  });

  it("schedule: back to run once hides the time and keeps it", async () => {
    const s = renderSettings({ destination: "/srv" });
    await s.user.selectOptions(screen.getByLabelText("Frequency"), "daily");
    fireEvent.change(screen.getByLabelText("Time"), { target: { value: "02:00" } });
    await s.user.selectOptions(screen.getByLabelText("Frequency"), "none");
    expect(screen.queryByLabelText("Time")).not.toBeInTheDocument();
    expect(s.options()).toEqual({ schedule: { type: "none", time: "02:00" } });
  });

  it("encryption: the password and AES-256 stay when switched off", async () => {
    const s = renderSettings({ destination: "/srv" });
    await s.user.click(check("Enable Encryption"));
    await s.user.type(screen.getByLabelText("Password"), "pa55");
    await s.user.click(check("Use AES-256"));
    await s.user.click(check("Enable Encryption"));
    expect(screen.queryByLabelText("Password")).not.toBeInTheDocument();
    expect(s.options()).toEqual({ encryption: { enabled: false, password: "pa55", aes256: true } });
  });
});

describe("encryption password visibility", () => {
  it("stays shown while the screen is open and is masked again on the next showing", async () => {
    const s = renderSettings({ destination: "/srv", options: { encryption: { enabled: true, password: "pa55" } } });
    expect(screen.getByLabelText("Password")).toHaveAttribute("type", "password");
    await s.user.click(screen.getByRole("button", { name: "Show password" }));
    expect(screen.getByLabelText("Password")).toHaveAttribute("type", "text");
    await s.user.selectOptions(screen.getByLabelText("Format"), "zip");
    expect(screen.getByLabelText("Password")).toHaveAttribute("type", "text");

    s.leave();
    s.showAgain();
    expect(screen.getByLabelText("Password")).toHaveAttribute("type", "password");
    expect(screen.getByLabelText("Password")).toHaveValue("pa55");
    expect(screen.getByRole("button", { name: "Show password" })).toHaveAttribute("type", "button");
  });
});

describe("retention days", () => {
  it("shows 30 until set, and writes 30 at once for an emptied field or 0", async () => {
    const s = renderSettings({ destination: "/srv" });
    await s.user.click(check("Auto-delete old backups"));
    const days = () => screen.getByRole("spinbutton", { name: "Retention days" });
    expect(days()).toHaveValue(30);
    expect(s.options()).toEqual({ retention: { enabled: true } });

    fireEvent.change(days(), { target: { value: "14" } });
    expect(s.options().retention).toEqual({ enabled: true, days: 14 });
    expect(days()).toHaveValue(14);

    for (const text of ["", "0"]) {
      fireEvent.change(days(), { target: { value: text } });
      expect(s.options().retention).toEqual({ enabled: true, days: 30 });
      expect(days()).toHaveValue(30);
    }
    expect(days()).toHaveAttribute("min", "1");
    expect(days()).toHaveAttribute("max", "365");
  });
});

describe("general options", () => {
  it("writes false when the time stamp is unticked and true when ticked again", async () => {
    const s = renderSettings({ destination: "/srv" });
    await s.user.click(check("Append Current Date/Time to Filename"));
    expect(s.options()).toEqual({ appendTimestamp: false });
    expect(check("Append Current Date/Time to Filename")).not.toBeChecked();
    await s.user.click(check("Append Current Date/Time to Filename"));
    expect(s.options()).toEqual({ appendTimestamp: true });
  });
});

describe("export format labels", () => {
  it.each<[string, string, string, string | null]>([
    ["MongoDB", "Data Export (JSON)", "Native Full Backup (.bson)", null],
    ["Firebird", "Data Export (CSV)", "Native Full Backup (Native Format)", null],
    ["SQLite", "Data Export (CSV)", "Native Full Backup (.db / .sqlite)", null],
    ["PostgreSQL", "Data Export (CSV)", "Native Full Backup (.dump)", "Requires pg_dump to be installed and in PATH."],
    ["Oracle", "Data Export (CSV)", "Native Full Backup (.dmp)", "Requires exp to be installed and in PATH."],
    ["MySQL", "Data Export (CSV)", "Native Full Backup (.sql)", null],
  ])("for %s", (databaseType, data, native, note) => {
    renderSettings({ destination: "/srv", databaseType, options: { exportFormat: "native" } });
    expect(radio(data)).not.toBeChecked();
    expect(radio(native)).toBeChecked();
    expect(within(box("Export Format")).getByText("Requires native DB tools on the host server")).toBeInTheDocument();
    const notes = within(box("Export Format")).queryAllByText(/to be installed and in PATH\.$/);
    expect(notes.map((n) => n.textContent)).toEqual(note ? [note] : []);
  });
});

describe("date and time fields take what is typed", () => {
  it.each<[string, string | null]>([
    ["0615", "06:15"],
    ["06:15", "06:15"],
    ["6:15", "06:15"],
    [" 615 ", "06:15"],
    ["23.59", "23:59"],
    ["0000", "00:00"],
    ["24:00", null],
    ["06:60", null],
    ["6", null],
    ["06:1", null],
    ["6:15 PM", null],
  ])("reads the time %j as %j", (typed, read) => {
    expect(parseTimeText(typed)).toBe(read);
  });

  it.each<[string, string | null]>([
    ["2026-03-05", "2026-03-05"],
    ["2026-3-5", "2026-03-05"],
    ["2026/03/05", "2026-03-05"],
    ["20260305", "2026-03-05"],
    ["2024-02-29", "2024-02-29"],
    ["2026-02-29", null],
    ["2026-13-01", null],
    ["2026-04-31", null],
    ["03/05/2026", null],
  ])("reads the date %j as %j", (typed, read) => {
    expect(parseDateText(typed)).toBe(read);
  });

  it("shows no value while empty, writes a time typed in one go in HH:MM and shows it so once left", async () => {
    const s = renderSettings({ destination: "/srv" });
    await s.user.selectOptions(screen.getByLabelText("Frequency"), "daily");
    const time = screen.getByLabelText<HTMLInputElement>("Time");
    expect(time.value).toBe("");
    expect(time).toHaveAttribute("placeholder", "HH:MM");

    await s.user.type(time, "0615");
    expect(s.options()?.schedule).toEqual({ type: "daily", time: "06:15" });
    expect(time.value).toBe("0615");
    await s.user.tab();
    expect(time.value).toBe("06:15");
  });

  it("keeps a text that is no time in the field, marked, and writes nothing for it; emptying writes the empty text", async () => {
    const s = renderSettings({ destination: "/srv" });
    await s.user.selectOptions(screen.getByLabelText("Frequency"), "weekly");
    const time = screen.getByLabelText<HTMLInputElement>("Time");
    await s.user.type(time, "06:15");
    await s.user.clear(time);
    expect(s.options()?.schedule).toEqual({ type: "weekly", time: "" });

    await s.user.type(time, "25:00");
    await s.user.tab();
    expect(time.value).toBe("25:00");
    expect(time).toHaveAttribute("aria-invalid", "true");
    expect(screen.getByText("Type the time as HH:MM on the 24-hour clock, e.g. 06:15.")).toBeInTheDocument();
    expect(s.options()?.schedule).toEqual({ type: "weekly", time: "" });

    await s.user.clear(time);
    await s.user.type(time, "7:05");
    await s.user.tab();
    expect(time).not.toHaveAttribute("aria-invalid");
    expect(s.options()?.schedule).toEqual({ type: "weekly", time: "07:05" });
  });

  it("writes typed dates as YYYY-MM-DD and shows a stored one as it is on return", async () => {
    const s = renderSettings({ destination: "/srv" });
    await s.user.click(check("Filter by Date Range"));
    await s.user.type(screen.getByLabelText("From Date"), "20240101");
    await s.user.type(screen.getByLabelText("To Date"), "2024-2-30");
    await s.user.tab();
    // "2024-2-3" on the way to "2024-2-30" was a date; it does not stay behind.
    expect(s.options()).toEqual({ enableDateFilter: true, fromDate: "2024-01-01", toDate: "" });
    expect(screen.getByLabelText("To Date")).toHaveAttribute("aria-invalid", "true");

    s.leave();
    s.showAgain();
    expect(screen.getByLabelText<HTMLInputElement>("From Date").value).toBe("2024-01-01");
    expect(screen.getByLabelText<HTMLInputElement>("To Date").value).toBe("");
  });
});

describe("a date filter that can select no row", () => {
  it("is refused with its reason while the fields say so, and allowed again once mended", async () => {
    const s = renderSettings({ destination: "/srv" });
    await s.user.click(check("Filter by Date Range"));
    expect(s.problem()).toBe("Name the date column to filter by, or turn the date filter off.");
    await s.user.type(screen.getByLabelText("Date Column Name"), "created_at");
    expect(s.problem()).toBeNull();

    await s.user.type(screen.getByLabelText("From Date"), "2025-12-17");
    await s.user.type(screen.getByLabelText("To Date"), "2025-12-01");
    await s.user.tab();
    const reason = "The To Date 2025-12-01 is before the From Date 2025-12-17: no row can fall in that range.";
    expect(within(box("Data Filtering")).getByRole("alert")).toHaveTextContent(reason);
    expect(s.problem()).toBe(reason);

    // A text that is no date leaves the date held before it in the options, but is not passed over.
    await s.user.clear(screen.getByLabelText("To Date"));
    await s.user.type(screen.getByLabelText("To Date"), "yesterday");
    await s.user.tab();
    expect(s.options()?.toDate).toBe("2025-12-01");
    expect(s.problem()).toBe('The To Date "yesterday" is not a date: type it as YYYY-MM-DD.');
    expect(screen.getByText("Type the date as YYYY-MM-DD.")).toBeInTheDocument();

    await s.user.clear(screen.getByLabelText("To Date"));
    await s.user.type(screen.getByLabelText("To Date"), "2025-12-31");
    expect(s.problem()).toBeNull();
    expect(within(box("Data Filtering")).queryByRole("alert")).not.toBeInTheDocument();
  });

  it("stops being a reason when the filter is turned off or the screen is left", async () => {
    const s = renderSettings({ destination: "/srv" });
    await s.user.click(check("Filter by Date Range"));
    await s.user.type(screen.getByLabelText("Date Column Name"), "created_at");
    await s.user.type(screen.getByLabelText("From Date"), "17/12/2025");
    expect(s.problem()).toBe('The From Date "17/12/2025" is not a date: type it as YYYY-MM-DD.');
    await s.user.click(check("Filter by Date Range"));
    expect(s.problem()).toBeNull();

    // Shown again, the field holds what was stored, and the text typed is gone with the field.
    await s.user.click(check("Filter by Date Range"));
    expect(s.problem()).toBeNull();
    await s.user.type(screen.getByLabelText("From Date"), "yesterday");
    expect(s.problem()).not.toBeNull();
    s.leave();
    expect(s.problem()).toBeNull();
  });
});
