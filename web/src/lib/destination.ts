/** Local-storage key of the last non-empty destination folder, kept as plain text. */
export const DESTINATION_KEY = "tamsoBackupDestination";

/** The remembered destination folder, or the empty text when none is kept. */
export function readLastDestination(): string {
  return localStorage.getItem(DESTINATION_KEY) ?? "";
}

/** Remembers a destination folder; the empty text is never written, so it never forgets one. */
export function rememberDestination(folder: string): void {
  if (folder !== "") localStorage.setItem(DESTINATION_KEY, folder);
}
