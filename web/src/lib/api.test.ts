import { describe, expect, it, vi } from "vitest";
import { installFakeDesk } from "../testing/fakeDesk";
import { API_BASE, apiFetch } from "./api";

function echoService() {
  const desk = installFakeDesk();
  desk.onApi(() => ({ status: 200, body: "{}" }));
  return desk;
}

describe("apiFetch", () => {
  it.each([
    ["the prefixed address", `${API_BASE}api/logs`, "api/logs"],
    ["a path with one leading slash", "/api/logs", "api/logs"],
    ["a bare path", "api/logs", "api/logs"],
    ["a path with two leading slashes, one of them kept for the shell", "//api/logs", "/api/logs"],
    ["a query, which stays in the endpoint", `${API_BASE}api/auth/url?provider=gdrive`, "api/auth/url?provider=gdrive"],
  ])("hands the shell the endpoint of %s", async (_name, address, endpoint) => {
    const desk = echoService();
    await apiFetch(address);
    expect(desk.callsOf("api_request")).toEqual([{ endpoint, method: "GET", body: null }]);
  });

  it.each([
    ["absent", undefined, "GET"],
    ["empty", "", "GET"],
    ["given in lower case, passed on unchanged", "delete", "delete"],
  ])("sends the method when it is %s", async (_name, method, sent) => {
    const desk = echoService();
    await apiFetch("api/schedules", method === undefined ? {} : { method });
    expect(desk.callsOf("api_request")[0]?.method).toBe(sent);
  });

  it.each<[string, unknown, string | null]>([
    ["no body", undefined, null],
    ["null", null, null],
    ["the empty text", "", null],
    ["0", 0, null],
    ["false", false, null],
    ["an empty object", {}, "{}"],
    ["an array", ["a", "b"], '["a","b"]'],
    ["an object", { path: "/tmp/log.txt", n: 1 }, '{"path":"/tmp/log.txt","n":1}'],
    ["a text the caller wrote itself", '{"already":"json"}', '{"already":"json"}'],
    ["a text that is not JSON", "plain words", "plain words"],
  ])("sends %s as the body %j", async (_name, body, sent) => {
    const desk = echoService();
    await apiFetch("api/schedule", { method: "POST", body });
    expect(desk.callsOf("api_request")[0]?.body).toBe(sent);
  });

  it("passes no caller headers on; the shell sets the content type itself", async () => {
    const desk = echoService();
    await apiFetch("api/schedule", { method: "POST", body: {}, headers: { "X-Other": "1" } });
    expect(desk.callsOf("api_request")[0]).toEqual({ endpoint: "api/schedule", method: "POST", body: "{}" });
  });

  it.each([
    ["204 with an empty body", 204, "", true, null],
    ["500 with a JSON body", 500, '{"message":"boom"}', false, { message: "boom" }],
    ["200 with a body that is not JSON", 200, "<html>oops</html>", true, null],
    ["the last 2xx status", 299, "[1]", true, [1]],
    ["a status just above 2xx", 300, "", false, null],
    ["a status just below 2xx", 199, "", false, null],
  ])("reads an answer of %s", async (_name, status, body, ok, json) => {
    installFakeDesk().onApi(() => ({ status, body }));
    const res = await apiFetch("api/backup/runs");
    expect(res.ok).toBe(ok);
    expect(res.status).toBe(status);
    await expect(res.json()).resolves.toEqual(json);
    await expect(res.text()).resolves.toBe(body);
  });

  it("turns a refused command into one console line and an error with the shell's text", async () => {
    installFakeDesk().on("api_request", () => Promise.reject("Unsupported method"));
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(apiFetch("api/logs", { method: "PATCH" })).rejects.toThrow(new Error("Unsupported method"));
    expect(consoleError).toHaveBeenCalledTimes(1);
    expect(consoleError).toHaveBeenCalledWith("IPC API Proxy Error:", "Unsupported method");
  });

  it("fails like an unreachable service outside the shell, and on an answer that is no status and body", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(apiFetch("api/logs")).rejects.toThrow(/not running inside the desktop shell/);
    installFakeDesk().on("api_request", () => ({ status: "200" }));
    await expect(apiFetch("api/logs")).rejects.toThrow(/not a status and a body/);
  });
});
