import { describe, expect, it } from "vitest";
import { localDateTime } from "./runRecords";

describe("localDateTime", () => {
  // The one shared formatter must read exactly as the date's own toLocaleString().
  it.each([
    "2026-01-01T00:00:00.000Z",
    "2026-12-16T15:04:05.123Z",
    "2026-03-29T01:30:00Z",
    "2026-10-25T00:59:59+02:00",
    "1999-12-31T23:59:59.999Z",
    "2026-07-04T12:00:00-07:00",
  ])("shows %s as toLocaleString does", (iso) => {
    expect(localDateTime(iso)).toBe(new Date(iso).toLocaleString());
  });

  it.each([
    ["", ""],
    [undefined, ""],
    ["not a date", "not a date"],
  ])("gives %j as %j", (input, shown) => {
    expect(localDateTime(input)).toBe(shown);
  });
});
