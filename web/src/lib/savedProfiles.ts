import type { ConnectionConfig } from "../types/records";
import { isProtected, protectSecret, restoreSecret } from "./desk";

/** Local-storage key of the saved connection profiles (a JSON array of `ConnectionConfig`). */
export const PROFILES_KEY = "tamsoBackupCreds";

type StoredProfile = Record<string, unknown>;

function isProfile(value: unknown): value is StoredProfile {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The stored list as it lies in storage, or null when it is absent, no JSON, or no array. */
function readStored(): StoredProfile[] | null {
  const raw = localStorage.getItem(PROFILES_KEY);
  if (raw === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!Array.isArray(parsed)) return null;
  // An element that is no object cannot be a profile; reading it as one would break every screen that lists them.
  return parsed.filter(isProfile);
}

/** The fields of a profile kept protected: the password, and the connection string, which may hold one. */
const SECRET_FIELDS = ["password", "connectionString"] as const;

function clearSecretFields(profile: StoredProfile): string[] {
  return SECRET_FIELDS.filter((key) => {
    const value = profile[key];
    return typeof value === "string" && value !== "" && !isProtected(value);
  });
}

function hasClearSecret(profile: StoredProfile): boolean {
  return clearSecretFields(profile).length > 0;
}

function without(profile: StoredProfile, key: string): StoredProfile {
  const { [key]: _dropped, ...rest } = profile;
  return rest;
}

/**
 * The list with every clear-text secret protected. A secret the shell
 * cannot protect is left out of the profile rather than stored in the clear.
 */
async function protectAll(list: StoredProfile[]): Promise<StoredProfile[]> {
  return Promise.all(
    list.map(async (profile) => {
      let out = profile;
      for (const key of clearSecretFields(profile)) {
        try {
          out = { ...out, [key]: await protectSecret(profile[key] as string) };
        } catch (err) {
          console.error(`Could not protect a saved ${key}; the profile is kept without it:`, err);
          out = without(out, key);
        }
      }
      return out;
    }),
  );
}

async function restoreOne(profile: StoredProfile): Promise<ConnectionConfig> {
  let out = profile;
  for (const key of SECRET_FIELDS) {
    const value = profile[key];
    // Written before it was protected: read as it is.
    if (typeof value !== "string" || !isProtected(value)) continue;
    try {
      out = { ...out, [key]: await restoreSecret(value) };
    } catch (err) {
      // Protected for another user or altered: the operator has to type it again.
      console.error(`Could not restore a saved ${key}:`, err);
      out = without(out, key);
    }
  }
  return out as unknown as ConnectionConfig;
}

/** Rewrites the stored list with its clear-text secrets protected, unless it changed meanwhile. */
async function protectStoredClearPasswords(): Promise<void> {
  const before = localStorage.getItem(PROFILES_KEY);
  const list = readStored();
  if (!list || !list.some(hasClearSecret)) return;
  const protectedList = await protectAll(list);
  // A save that ran while the shell was protecting wrote the newer list; leave that one alone.
  if (localStorage.getItem(PROFILES_KEY) !== before) return;
  localStorage.setItem(PROFILES_KEY, JSON.stringify(protectedList));
}

/**
 * Reads the saved profiles with their passwords and connection strings in
 * clear text, or null when the stored value is absent, no JSON, or no array.
 * Profiles left with a clear-text password or connection string by an older
 * build are read as they are, and stored protected before this resolves.
 */
export async function readSavedProfiles(): Promise<ConnectionConfig[] | null> {
  const list = readStored();
  if (list === null) return null;
  const profiles = await Promise.all(list.map(restoreOne));
  if (list.some(hasClearSecret)) {
    try {
      await protectStoredClearPasswords();
    } catch (err) {
      console.error("Could not protect the saved secrets:", err);
    }
  }
  return profiles;
}

/**
 * Saves a profile: it replaces the stored profile of the same database kind
 * where that one stands, or is appended. The whole list is written back with
 * every password and connection string protected; an unreadable stored value
 * is replaced.
 */
export async function saveProfile(profile: ConnectionConfig): Promise<void> {
  const list = readStored() ?? [];
  const at = list.findIndex((p) => p.databaseType === profile.databaseType);
  const next = [...list];
  if (at >= 0) next[at] = { ...profile };
  else next.push({ ...profile });
  localStorage.setItem(PROFILES_KEY, JSON.stringify(await protectAll(next)));
}
