import { fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeDesk } from "../../testing/fakeDesk";
import type { ApiRequestArgs, ApiResponse, BackupConfig, CloudProvider } from "../../types/records";
import { flush, renderSettings, settingsDesk } from "./renderSettings.testing";

// Plain fake timers, moved only by the tests, and synchronous events: the
// outcome's 3 s and the poll count are checked to the tick.
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const SIGN_IN_URL = "https://login.example.test/authorize?client=kestro";

type StatusAnswer = () => ApiResponse | Promise<ApiResponse>;

/** The service's side of a sign-in: the address answer, then one answer per status poll. */
function signInDesk(urlAnswer: StatusAnswer, statusAnswers: StatusAnswer[] = []): FakeDesk {
  let poll = 0;
  return settingsDesk()
    .on("plugin:shell|open", () => null)
    .onApi((args: ApiRequestArgs) => {
      if (args.endpoint.startsWith("api/auth/url")) return urlAnswer();
      if (args.endpoint.startsWith("api/auth/status")) {
        const answer = statusAnswers[poll++] ?? (() => ({ status: 200, body: '{"success":false}' }));
        return answer();
      }
      return { status: 404, body: "" };
    });
}

const urlOk: StatusAnswer = () => ({ status: 200, body: JSON.stringify({ url: SIGN_IN_URL }) });
const statusPolls = (desk: FakeDesk) =>
  desk.callsOf("api_request").filter((a) => String(a.endpoint).startsWith("api/auth/status"));

function cloud(provider: CloudProvider, extra: Partial<BackupConfig["options"]> = {}): Partial<BackupConfig> {
  return { destination: "/srv", options: { destinationType: "cloud", cloudProvider: provider, ...extra } };
}

describe("browser sign-in", () => {
  it.each<[CloudProvider, string, string]>([
    ["onedrive", "Authenticate with Microsoft", "Microsoft OneDrive uses OAuth for secure access."],
    ["gdrive", "Authenticate with Google", "Google Drive uses OAuth for secure access."],
  ])("offers %s's sign-in", (provider, buttonText, intro) => {
    renderSettings(cloud(provider));
    expect(screen.getByRole("button", { name: buttonText })).toBeEnabled();
    expect(screen.getByText(intro)).toBeInTheDocument();
  });

  it("opens the address, stores both tokens on the first confirmation and keeps what changed meanwhile", async () => {
    const desk = signInDesk(urlOk, [
      () => ({ status: 200, body: '{"success":false}' }),
      () => ({ status: 500, body: '{"success":true,"authToken":"wrong"}' }),
      () => {
        throw "error sending request";
      },
      () => ({ status: 200, body: "" }),
      () => ({ status: 200, body: '{"success":true,"authToken":"at-1","refreshToken":"rt-1"}' }),
    ]);
    vi.spyOn(console, "error").mockImplementation(() => {});
    const s = renderSettings(cloud("onedrive", { cloudCredentials: { host: "kept" } }), desk);
    fireEvent.click(screen.getByRole("button", { name: "Authenticate with Microsoft" }));
    await flush();

    expect(desk.callsOf("api_request")[0]).toEqual({ endpoint: "api/auth/url?provider=onedrive", method: "GET", body: null });
    expect(desk.callsOf("plugin:shell|open")).toEqual([{ path: SIGN_IN_URL }]);
    expect(screen.getByRole("button", { name: "Waiting for browser authentication..." })).toBeDisabled();

    // Changed while the browser is open, on this screen and elsewhere.
    fireEvent.change(screen.getByLabelText("Format"), { target: { value: "zip" } });
    s.mergeElsewhere({ selectedTables: ["orders"] });

    await flush(2000 * 4);
    expect(statusPolls(desk)).toHaveLength(4);
    expect(s.options().cloudCredentials?.authToken).toBeUndefined();

    await flush(2000);
    expect(statusPolls(desk)[4]).toEqual({ endpoint: "api/auth/status?provider=onedrive", method: "GET", body: null });
    expect(s.config().selectedTables).toEqual(["orders"]);
    expect(s.options()).toEqual({
      destinationType: "cloud",
      cloudProvider: "onedrive",
      cloudCredentials: { host: "kept", authToken: "at-1", refreshToken: "rt-1" },
      compression: "zip",
    });
    expect(screen.getByRole("button", { name: "Authenticated Successfully" })).toBeEnabled();

    await flush(3000);
    expect(screen.getByRole("button", { name: "Re-Authenticate" })).toBeEnabled();
    await flush(2000 * 5);
    expect(statusPolls(desk)).toHaveLength(5);
  });

  it("gives up after 150 polls and shows the failure until clicked again", async () => {
    const desk = signInDesk(urlOk);
    const s = renderSettings(cloud("gdrive"), desk);
    fireEvent.click(screen.getByRole("button", { name: "Authenticate with Google" }));
    await flush(2000 * 150);
    expect(statusPolls(desk)).toHaveLength(150);
    expect(screen.getByRole("button", { name: "Waiting for browser authentication..." })).toBeDisabled();

    await flush(2000);
    expect(statusPolls(desk)).toHaveLength(150);
    expect(screen.getByRole("button", { name: "Authentication Failed" })).toBeEnabled();
    await flush(10_000);
    expect(screen.getByRole("button", { name: "Authentication Failed" })).toBeInTheDocument();
    expect(s.options().cloudCredentials).toBeUndefined();
  });

  it.each<[string, StatusAnswer, boolean, unknown]>([
    [
      "the address request is refused",
      () => ({ status: 501, body: '{"message":"not supported"}' }),
      false,
      expect.objectContaining({ message: "Failed to get auth URL" }),
    ],
    ["the answer has no address", () => ({ status: 200, body: "{}" }), false, expect.any(Error)],
    ["the answer is no JSON", () => ({ status: 200, body: "<html>" }), false, expect.any(Error)],
    ["the browser cannot be asked", urlOk, true, "address refused"],
  ])("fails before polling when %s", async (_case, urlAnswer, opens, logged) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const desk = signInDesk(urlAnswer).on("plugin:shell|open", () => {
      throw "address refused";
    });
    const s = renderSettings(cloud("onedrive", { cloudCredentials: { authToken: "held" } }), desk);
    fireEvent.click(screen.getByRole("button", { name: "Re-Authenticate" }));
    await flush();
    expect(screen.getByRole("button", { name: "Authentication Failed" })).toBeEnabled();
    expect(error).toHaveBeenCalledWith(logged);
    expect(desk.callsOf("plugin:shell|open")).toHaveLength(opens ? 1 : 0);

    await flush(3000);
    expect(screen.getByRole("button", { name: "Re-Authenticate" })).toBeInTheDocument();
    await flush(2000 * 3);
    expect(statusPolls(desk)).toEqual([]);
    expect(s.options().cloudCredentials).toEqual({ authToken: "held" });
  });

  it("keeps polling for the provider it started with after the screen is left, and stores the tokens", async () => {
    let confirmed = false;
    const desk = signInDesk(urlOk);
    desk.onApi((args) => {
      if (args.endpoint.startsWith("api/auth/url")) return urlOk();
      return confirmed
        ? { status: 200, body: '{"success":true,"authToken":"at-2","refreshToken":"rt-2"}' }
        : { status: 200, body: '{"success":false}' };
    });
    const s = renderSettings(cloud("gdrive"), desk);
    fireEvent.click(screen.getByRole("button", { name: "Authenticate with Google" }));
    await flush();
    fireEvent.change(screen.getByRole("combobox", { name: "Select Cloud Provider" }), { target: { value: "sftp" } });
    await flush(2000);
    s.leave();
    s.mergeElsewhere({ databaseType: "SQLite" });
    await flush(2000 * 3);

    confirmed = true;
    await flush(2000);
    expect(statusPolls(desk).every((a) => a.endpoint === "api/auth/status?provider=gdrive")).toBe(true);
    expect(s.config().databaseType).toBe("SQLite");
    expect(s.options()).toEqual({
      destinationType: "cloud",
      cloudProvider: "sftp",
      cloudCredentials: { authToken: "at-2", refreshToken: "rt-2" },
    });

    // A screen shown anew starts idle.
    s.showAgain();
    fireEvent.change(screen.getByRole("combobox", { name: "Select Cloud Provider" }), { target: { value: "gdrive" } });
    expect(screen.getByRole("button", { name: "Re-Authenticate" })).toBeEnabled();
  });

  it("counts only the first of overlapping confirmations", async () => {
    const slow: ((r: ApiResponse) => void)[] = [];
    const desk = signInDesk(urlOk);
    desk.onApi((args) => {
      if (args.endpoint.startsWith("api/auth/url")) return urlOk();
      return new Promise<ApiResponse>((resolve) => slow.push(resolve));
    });
    const s = renderSettings(cloud("onedrive"), desk);
    fireEvent.click(screen.getByRole("button", { name: "Authenticate with Microsoft" }));
    await flush(2000 * 2);
    expect(slow).toHaveLength(2);

    slow[1]!({ status: 200, body: '{"success":true,"authToken":"new","refreshToken":"r-new"}' });
    await flush();
    slow[0]!({ status: 200, body: '{"success":true,"authToken":"old","refreshToken":"r-old"}' });
    await flush();
    expect(s.options().cloudCredentials).toEqual({ authToken: "new", refreshToken: "r-new" });
    expect(s.changes.filter((c) => c.options?.cloudCredentials?.authToken)).toHaveLength(1);
  });
});
