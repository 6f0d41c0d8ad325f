import { describe, expect, it, vi } from "vitest";
import { initialBackupConfig } from "../../lib/records";
import { PROFILES_KEY } from "../../lib/savedProfiles";
import { installFakeDesk } from "../../testing/fakeDesk";
import type { StatusMessage } from "../../types/records";
import { saveCredentials, testConnection } from "./connectionActions";

function recorder() {
  const events: string[] = [];
  let status: StatusMessage | null = null;
  let tested: boolean | undefined;
  return {
    events,
    get status() {
      return status;
    },
    get tested() {
      return tested;
    },
    state: {
      setBusy: (busy: boolean) => events.push(busy ? "busy" : "idle"),
      setStatus: (s: StatusMessage | null) => {
        status = s;
      },
      setTested: (t: boolean) => {
        tested = t;
      },
    },
  };
}

const config = { ...initialBackupConfig(), connectionDetails: { server: "db01", password: "pw" } };

describe("testConnection", () => {
  it.each<[string, number, string, StatusMessage, boolean]>([
    [
      "a pass with the service's message and databases",
      200,
      '{"message":"Connected to db01","databases":["master","sales"]}',
      { type: "success", text: "Connected to db01", databases: ["master", "sales"] },
      true,
    ],
    ["a pass without a message", 200, '{"message":"","databases":"none"}', { type: "success", text: "Connection successful!" }, true],
    ["a pass with a body that is not JSON", 204, "", { type: "success", text: "Connection successful!" }, true],
    ["a failure with the service's message", 400, '{"message":"Login failed"}', { type: "error", text: "Login failed" }, false],
    ["a failure without a body", 500, "", { type: "error", text: "Connection failed." }, false],
  ])("reports %s", async (_name, status, body, expected, tested) => {
    const desk = installFakeDesk().onApi(() => ({ status, body }));
    const r = recorder();
    await testConnection(config, r.state);
    expect(desk.callsOf("api_request")).toEqual([
      { endpoint: "api/test-connection", method: "POST", body: '{"databaseType":"SQL Server","password":"pw","server":"db01"}' },
    ]);
    expect(r.status).toEqual(expected);
    expect(r.tested).toBe(tested);
    expect(r.events).toEqual(["busy", "idle"]);
  });

  it("tells an unreachable service apart and leaves the tested flag alone", async () => {
    installFakeDesk().on("api_request", () => Promise.reject("error sending request"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    const r = recorder();
    await testConnection(config, r.state);
    expect(r.status).toEqual({ type: "error", text: "Could not reach backend API. Is it running?" });
    expect(r.tested).toBeUndefined();
    expect(r.events).toEqual(["busy", "idle"]);
  });
});

describe("saveCredentials", () => {
  it.each<[string, number, string, StatusMessage]>([
    ["a save with the service's message", 200, '{"message":"Saved."}', { type: "success", text: "Saved." }],
    ["a save without a message", 201, "not json", { type: "success", text: "Credentials saved!" }],
    ["a refusal with the service's message", 409, '{"message":"Exists"}', { type: "error", text: "Exists" }],
    ["a refusal without a message", 500, "{}", { type: "error", text: "Failed to save credentials." }],
  ])("reports %s and keeps the profile locally, its password protected", async (_name, status, body, expected) => {
    const desk = installFakeDesk().onApi(() => ({ status, body }));
    const r = recorder();
    await saveCredentials(config, r.state);
    // The service connects with the profile, so it gets the password in clear; local storage never does.
    expect(desk.callsOf("api_request")).toEqual([
      { endpoint: "api/credentials", method: "POST", body: '{"databaseType":"SQL Server","password":"pw","server":"db01"}' },
    ]);
    const stored = localStorage.getItem(PROFILES_KEY) ?? "";
    expect(stored).toContain('"server":"db01"');
    expect(stored).not.toContain('"pw"');
    expect(r.status).toEqual(expected);
    expect(r.tested).toBeUndefined();
    expect(r.events).toEqual(["busy", "idle"]);
  });

  it("keeps the local profile when the service cannot be reached", async () => {
    installFakeDesk().on("api_request", () => Promise.reject("connection refused"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    const r = recorder();
    await saveCredentials(config, r.state);
    expect(r.status).toEqual({ type: "error", text: "Could not reach backend API." });
    expect(localStorage.getItem(PROFILES_KEY)).toContain('"server":"db01"');
  });
});
