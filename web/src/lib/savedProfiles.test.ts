import { describe, expect, it, vi } from "vitest";
import { installFakeDesk } from "../testing/fakeDesk";
import { PROFILES_KEY, readSavedProfiles, saveProfile } from "./savedProfiles";

const stored = () => JSON.parse(localStorage.getItem(PROFILES_KEY) ?? "null") as Record<string, unknown>[];

describe("saved connection profiles", () => {
  it.each([
    ["absent", null],
    ["no JSON at all", "{not json"],
    ["a JSON object", '{"databaseType":"MySQL"}'],
    ["a JSON text", '"MySQL"'],
  ])("read a stored value that is %s as no list", async (_name, raw) => {
    installFakeDesk();
    if (raw !== null) localStorage.setItem(PROFILES_KEY, raw);
    await expect(readSavedProfiles()).resolves.toBeNull();
  });

  it("skips elements that cannot be profiles", async () => {
    installFakeDesk();
    localStorage.setItem(PROFILES_KEY, '[null, 3, "x", {"databaseType":"SQLite","filePath":"/db.sqlite"}]');
    await expect(readSavedProfiles()).resolves.toEqual([{ databaseType: "SQLite", filePath: "/db.sqlite" }]);
  });

  it("stores the password protected and reads it back in clear", async () => {
    installFakeDesk();
    await saveProfile({ databaseType: "MySQL", host: "db", username: "root", password: "hunter2" });
    const raw = localStorage.getItem(PROFILES_KEY) ?? "";
    expect(raw).not.toContain("hunter2");
    expect(stored()[0]?.password).toMatch(/^desk-secret:v1:/);
    await expect(readSavedProfiles()).resolves.toEqual([
      { databaseType: "MySQL", host: "db", username: "root", password: "hunter2" },
    ]);
  });

  it("reads a clear-text password from an older build as it is and stores it protected", async () => {
    const desk = installFakeDesk();
    localStorage.setItem(PROFILES_KEY, JSON.stringify([{ databaseType: "PostgreSQL", password: "old-secret" }]));
    await expect(readSavedProfiles()).resolves.toEqual([{ databaseType: "PostgreSQL", password: "old-secret" }]);
    expect(localStorage.getItem(PROFILES_KEY)).not.toContain("old-secret");
    expect(desk.callsOf("plugin:secret|protect")).toEqual([{ text: "old-secret" }]);
    await expect(readSavedProfiles()).resolves.toEqual([{ databaseType: "PostgreSQL", password: "old-secret" }]);
  });

  it("replaces the profile of the same kind where it stands, appends a new kind, and protects the older clear passwords too", async () => {
    installFakeDesk();
    localStorage.setItem(
      PROFILES_KEY,
      JSON.stringify([
        { databaseType: "MySQL", host: "old", password: "clear-from-before" },
        { databaseType: "SQLite", filePath: "/a.db" },
      ]),
    );
    await saveProfile({ databaseType: "MySQL", host: "new" });
    await saveProfile({ databaseType: "Oracle", host: "ora", password: "tiger" });
    const raw = localStorage.getItem(PROFILES_KEY) ?? "";
    expect(raw).not.toContain("tiger");
    expect(stored().map((p) => [p.databaseType, p.host ?? p.filePath])).toEqual([
      ["MySQL", "new"],
      ["SQLite", "/a.db"],
      ["Oracle", "ora"],
    ]);
    await expect(readSavedProfiles()).resolves.toEqual([
      { databaseType: "MySQL", host: "new" },
      { databaseType: "SQLite", filePath: "/a.db" },
      { databaseType: "Oracle", host: "ora", password: "tiger" },
    ]);
  });

  it("replaces an unreadable stored value on save", async () => {
    installFakeDesk();
    localStorage.setItem(PROFILES_KEY, "{broken");
    await saveProfile({ databaseType: "SQLite", filePath: "/b.db" });
    expect(stored()).toEqual([{ databaseType: "SQLite", filePath: "/b.db" }]);
  });

  it("never stores a password in clear when the shell cannot protect it", async () => {
    const desk = installFakeDesk();
    vi.spyOn(console, "error").mockImplementation(() => {});
    desk.on("plugin:secret|protect", () => {
      throw "No key store is available";
    });
    await saveProfile({ databaseType: "MySQL", host: "db", password: "hunter2" });
    expect(stored()).toEqual([{ databaseType: "MySQL", host: "db" }]);

    // Nor when the shell answers with something that is not a protected text.
    desk.on("plugin:secret|protect", (args) => args.text);
    await saveProfile({ databaseType: "MySQL", host: "db", password: "hunter2" });
    expect(localStorage.getItem(PROFILES_KEY)).not.toContain("hunter2");
  });

  it("reads a profile whose protected password cannot be restored without that password", async () => {
    installFakeDesk();
    vi.spyOn(console, "error").mockImplementation(() => {});
    localStorage.setItem(
      PROFILES_KEY,
      JSON.stringify([{ databaseType: "MySQL", host: "db", password: "desk-secret:v1:%%changed%%" }]),
    );
    await expect(readSavedProfiles()).resolves.toEqual([{ databaseType: "MySQL", host: "db" }]);
  });

  it("keeps a connection string, which may hold a password, protected as the password is", async () => {
    const desk = installFakeDesk();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const raw = "postgresql://backup:Golf7secret@db/shop";
    await saveProfile({ databaseType: "PostgreSQL", useConnectionString: true, connectionString: raw });
    expect(localStorage.getItem(PROFILES_KEY)).not.toContain("Golf7secret");
    expect(stored()[0]?.connectionString).toMatch(/^desk-secret:v1:/);
    await expect(readSavedProfiles()).resolves.toEqual([
      { databaseType: "PostgreSQL", useConnectionString: true, connectionString: raw },
    ]);

    // One stored in clear by an older build is read as it is, and stored protected.
    localStorage.setItem(PROFILES_KEY, JSON.stringify([{ databaseType: "MySQL", connectionString: "password=x1;host=h" }]));
    await expect(readSavedProfiles()).resolves.toEqual([{ databaseType: "MySQL", connectionString: "password=x1;host=h" }]);
    expect(localStorage.getItem(PROFILES_KEY)).not.toContain("x1");

    // One the shell cannot protect is not kept; the rest of the profile is.
    desk.on("plugin:secret|protect", () => {
      throw "No key store is available";
    });
    await saveProfile({ databaseType: "Other / ODBC", connectionString: "DSN=x;Pwd=p2", username: "u" });
    expect(stored().find((p) => p.databaseType === "Other / ODBC")).toEqual({ databaseType: "Other / ODBC", username: "u" });
  });
});
