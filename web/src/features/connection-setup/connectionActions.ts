import { API_BASE, apiFetch } from "../../lib/api";
import { buildConnectionConfig } from "../../lib/records";
import { saveProfile } from "../../lib/savedProfiles";
import type { BackupConfig, StatusMessage } from "../../types/records";

/** The main frame's state that the footer's connection actions write. */
export interface ConnectionActionState {
  setBusy(busy: boolean): void;
  setStatus(status: StatusMessage | null): void;
  setTested(tested: boolean): void;
}

// Bumped by the connection screen on every change it reports. A test answers
// for the form as it was when the test was sent; once the form has changed, a
// pass would offer "Next" for values nobody tested, so its answer is dropped.
let connectionEdits = 0;

/** Marks the connection form as changed since any test still under way. */
export function noteConnectionEdit(): void {
  connectionEdits += 1;
}

/** Reads a reply's "message", or null when the reply has none worth showing. */
function replyMessage(reply: unknown): string | null {
  if (typeof reply !== "object" || reply === null) return null;
  const message = (reply as { message?: unknown }).message;
  return typeof message === "string" && message !== "" ? message : null;
}

/** "Test Connection": asks the service whether the form's connection works. */
export async function testConnection(config: BackupConfig, state: ConnectionActionState): Promise<void> {
  state.setBusy(true);
  state.setStatus(null);
  const edits = connectionEdits;
  try {
    const res = await apiFetch(`${API_BASE}api/test-connection`, {
      method: "POST",
      body: buildConnectionConfig(config),
    });
    const reply = await res.json();
    if (connectionEdits !== edits) return;
    if (res.ok) {
      const status: StatusMessage = {
        type: "success",
        text: replyMessage(reply) ?? "Connection successful!",
      };
      const databases = (reply as { databases?: unknown } | null)?.databases;
      if (Array.isArray(databases)) status.databases = databases as string[];
      state.setStatus(status);
      state.setTested(true);
    } else {
      state.setStatus({ type: "error", text: replyMessage(reply) ?? "Connection failed." });
      state.setTested(false);
    }
  } catch {
    if (connectionEdits !== edits) return;
    state.setStatus({ type: "error", text: "Could not reach backend API. Is it running?" });
  } finally {
    state.setBusy(false);
  }
}

/** "Save Credentials": keeps the form as the profile of its kind, locally and in the service. */
export async function saveCredentials(config: BackupConfig, state: ConnectionActionState): Promise<void> {
  state.setBusy(true);
  state.setStatus(null);
  try {
    const profile = buildConnectionConfig(config);
    try {
      await saveProfile(profile);
    } catch (err) {
      console.error("Could not keep the profile in local storage:", err);
    }
    try {
      // The service connects with this profile, so it gets the password in clear.
      const res = await apiFetch(`${API_BASE}api/credentials`, { method: "POST", body: profile });
      const message = replyMessage(await res.json());
      state.setStatus(
        res.ok
          ? { type: "success", text: message ?? "Credentials saved!" }
          : { type: "error", text: message ?? "Failed to save credentials." },
      );
    } catch {
      state.setStatus({ type: "error", text: "Could not reach backend API." });
    }
  } finally {
    state.setBusy(false);
  }
}
