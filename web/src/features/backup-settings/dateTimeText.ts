// The date and time fields are plain text fields: the page engine's own date
// and time controls show a sample date or time while empty, as if filled in,
// and do not take a time typed in one go. These read what the operator types
// into the forms the records keep: "YYYY-MM-DD" and "HH:MM" (24-hour clock).

const pad = (n: number) => String(n).padStart(2, "0");

/** "06:15", "6:15", "0615", "615" and "06.15" all read as "06:15"; anything else as null. */
export function parseTimeText(text: string): string | null {
  const t = text.trim();
  const m = /^(\d{1,2})[:.](\d{2})$/.exec(t) ?? /^(\d{1,2})(\d{2})$/.exec(t);
  if (!m) return null;
  const hours = Number(m[1]);
  const minutes = Number(m[2]);
  if (hours > 23 || minutes > 59) return null;
  return `${pad(hours)}:${pad(minutes)}`;
}

/** "2026-03-05", "2026-3-5", "2026/03/05" and "20260305" read as "2026-03-05"; a day the calendar lacks as null. */
export function parseDateText(text: string): string | null {
  const t = text.trim();
  const m = /^(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})$/.exec(t) ?? /^(\d{4})(\d{2})(\d{2})$/.exec(t);
  if (!m) return null;
  const year = Number(m[1]);
  const month = Number(m[2]);
  const day = Number(m[3]);
  if (month < 1 || month > 12 || day < 1) return null;
  // Day 0 of the next month is the last day of this one.
  const daysInMonth = new Date(Date.UTC(year, month, 0)).getUTCDate();
  if (day > daysInMonth) return null;
  return `${String(year).padStart(4, "0")}-${pad(month)}-${pad(day)}`;
}
