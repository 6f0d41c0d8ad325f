import { API_BASE, apiFetch } from "../../lib/api";
import { openExternal } from "../../lib/desk";
import type { BackupOptions, CloudCredentials, CloudProvider } from "../../types/records";
import { currentOptions, noteOptions, withOption, type OnConfigChange } from "./settingsModel";

/** The remote stores a backup can go to, as the Destination box lists them. */
export const CLOUD_PROVIDERS: readonly { value: CloudProvider; label: string }[] = [
  { value: "ftp", label: "FTP" },
  { value: "sftp", label: "SFTP" },
  { value: "s3", label: "Amazon S3" },
  { value: "onedrive", label: "OneDrive" },
  { value: "gdrive", label: "Google Drive" },
  { value: "mega", label: "Mega" },
];

/** Outcome of the last Connect test or browser sign-in, one for the whole Destination box. */
export type CloudStatus = "idle" | "waiting" | "success" | "error";

/** The providers that sign in through the browser instead of taking credentials. */
export type SignInProvider = "onedrive" | "gdrive";

/** How long a test's or sign-in's outcome stays shown before the box returns to idle. */
export const OUTCOME_SHOWN_MS = 3000;
export const SIGN_IN_POLL_MS = 2000;
/** Status requests per sign-in; the tick after the last one gives up. */
export const SIGN_IN_POLLS = 150;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Tries the remote store with the options as they stand; no field is required. */
export async function testCloudConnection(options: BackupOptions): Promise<"success" | "error"> {
  try {
    const res = await apiFetch(`${API_BASE}api/test-cloud-connection`, {
      method: "POST",
      body: options,
      headers: { "Content-Type": "application/json" },
    });
    if (res.ok) return "success";
    const reply = await res.json();
    console.error("Connection failed:", isRecord(reply) ? reply.message : undefined);
    return "error";
  } catch (err) {
    console.error("Connection error:", err);
    return "error";
  }
}

export interface SignInReports {
  /** The address could not be had or opened; no polling started. */
  failed(): void;
  /** The service reported the sign-in done and the tokens are stored. */
  signedIn(): void;
  /** The polling ran out without a confirmation. */
  gaveUp(): void;
}

/**
 * Signs in to a browser-authorised store. The polling belongs to the sign-in,
 * not to the screen that started it: the operator may leave step 4 while the
 * browser is still open, and the tokens must still be stored when the service
 * confirms. It ends on a confirmation or after its last poll.
 */
export async function startCloudSignIn(
  provider: SignInProvider,
  owner: OnConfigChange,
  optionsAtStart: BackupOptions,
  reports: SignInReports,
): Promise<void> {
  try {
    const res = await apiFetch(`${API_BASE}api/auth/url?provider=${provider}`);
    if (!res.ok) throw new Error("Failed to get auth URL");
    const reply = await res.json();
    const url = isRecord(reply) && typeof reply.url === "string" ? reply.url : "";
    if (url === "") throw new Error("The service gave no sign-in address");
    await openExternal(url);
  } catch (err) {
    console.error(err);
    reports.failed();
    return;
  }

  let tick = 0;
  let done = false;
  const timer = setInterval(() => {
    tick += 1;
    if (tick > SIGN_IN_POLLS) {
      done = true;
      clearInterval(timer);
      reports.gaveUp();
      return;
    }
    // Polls are not chained: a slow answer must not stretch the wait.
    void poll();
  }, SIGN_IN_POLL_MS);

  async function poll() {
    let reply: unknown;
    try {
      const res = await apiFetch(`${API_BASE}api/auth/status?provider=${provider}`);
      if (!res.ok) return;
      reply = await res.json();
    } catch {
      // The browser is the wait; a failed poll is just one that saw nothing yet.
      return;
    }
    // Overlapping polls: only the first confirmation counts.
    if (done || !isRecord(reply) || reply.success !== true) return;
    done = true;
    clearInterval(timer);
    storeTokens(owner, optionsAtStart, reply);
    reports.signedIn();
  }
}

/** One merge of both tokens into the options the page holds now, whatever changed since the click. */
function storeTokens(owner: OnConfigChange, optionsAtStart: BackupOptions, reply: Record<string, unknown>): void {
  const options = currentOptions(owner, optionsAtStart);
  const credentials: CloudCredentials = { ...(options.cloudCredentials ?? {}) };
  if (typeof reply.authToken === "string") credentials.authToken = reply.authToken;
  if (typeof reply.refreshToken === "string") credentials.refreshToken = reply.refreshToken;
  const next = withOption(options, "cloudCredentials", credentials);
  noteOptions(owner, next);
  owner({ options: next });
}
