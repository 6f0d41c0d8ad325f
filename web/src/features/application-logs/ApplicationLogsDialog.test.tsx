import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { deferred, installFakeDesk, type FakeDesk } from "../../testing/fakeDesk";
import type { ApiRequestArgs, ApiResponse } from "../../types/records";
import { ApplicationLogsDialog } from "./ApplicationLogsDialog";

// The frame keeps the dialog mounted and only flips `isOpen`; so does this host.
function Host() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>open logs</button>
      <ApplicationLogsDialog isOpen={open} onClose={() => setOpen(false)} />
    </>
  );
}

function setup() {
  const desk = installFakeDesk();
  const messages: string[] = [];
  desk.on("plugin:dialog|message", (args) => {
    messages.push(String(args.message));
    return true;
  });
  const user = userEvent.setup();
  render(<Host />);
  return { desk, user, messages };
}

const logBox = () => screen.getByTestId("app-log-box");
const dialog = () => screen.getByRole("dialog", { name: "Application Logs" });
const apiCalls = (desk: FakeDesk) =>
  desk.callsOf("api_request").map((a) => {
    const { method, endpoint, body } = a as unknown as ApiRequestArgs;
    return body === null ? `${method} ${endpoint}` : `${method} ${endpoint} ${body}`;
  });
const logs = (text: string): ApiResponse => ({ status: 200, body: JSON.stringify({ logs: text }) });

describe("ApplicationLogsDialog log box", () => {
  it("draws nothing while closed and loads the log at every opening, keeping the last text meanwhile", async () => {
    const { desk, user } = setup();
    const answers = [deferred<ApiResponse>(), deferred<ApiResponse>()];
    let n = 0;
    desk.onApi(() => answers[n++]!.promise);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(desk.calls).toEqual([]);

    await user.click(screen.getByRole("button", { name: "open logs" }));
    expect(logBox()).toHaveTextContent("Loading logs...");
    await act(async () => answers[0]!.resolve(logs("09:00 started\n09:01 listening")));
    expect(logBox().textContent).toBe("09:00 started\n09:01 listening");

    await user.click(within(dialog()).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();

    // Reopening shows the previous text, never the loading text, until the new answer.
    await user.click(screen.getByRole("button", { name: "open logs" }));
    expect(logBox().textContent).toBe("09:00 started\n09:01 listening");
    await act(async () => answers[1]!.resolve(logs("09:02 schedule saved")));
    expect(logBox().textContent).toBe("09:02 schedule saved");
    expect(apiCalls(desk)).toEqual(["GET api/logs", "GET api/logs"]);
  });

  it.each<[string, () => ApiResponse | Promise<ApiResponse>, string]>([
    ["an empty log", () => logs(""), "No logs available yet."],
    ["a reply without logs", () => ({ status: 200, body: "{}" }), "No logs available yet."],
    ["a reply that is no JSON object", () => ({ status: 200, body: '["a"]' }), "No logs available yet."],
    ["an empty body", () => ({ status: 204, body: "" }), "No logs available yet."],
    ["a non-2xx status", () => ({ status: 500, body: '{"logs":"secret"}' }), "Failed to load logs."],
    ["an unreachable service", () => Promise.reject("error sending request"), "Could not reach the backend to fetch logs."],
  ])("reads %s as its own text", async (_name, answer, expected) => {
    const { desk, user } = setup();
    vi.spyOn(console, "error").mockImplementation(() => {});
    desk.onApi(answer);
    await user.click(screen.getByRole("button", { name: "open logs" }));
    expect(await within(dialog()).findByText(expected)).toBeInTheDocument();
  });

  it("sends one request per refresh and shows whichever answer came last", async () => {
    const { desk, user } = setup();
    const answers = [deferred<ApiResponse>(), deferred<ApiResponse>(), deferred<ApiResponse>()];
    let n = 0;
    desk.onApi(() => answers[n++]!.promise);
    await user.click(screen.getByRole("button", { name: "open logs" }));
    await user.click(screen.getByRole("button", { name: "Refresh Logs" }));
    await user.click(screen.getByRole("button", { name: "Refresh Logs" }));
    expect(apiCalls(desk)).toEqual(["GET api/logs", "GET api/logs", "GET api/logs"]);

    await act(async () => answers[2]!.resolve(logs("third")));
    await act(async () => answers[0]!.resolve(logs("first")));
    expect(logBox().textContent).toBe("first");
    await act(async () => answers[1]!.resolve(logs("second")));
    expect(logBox().textContent).toBe("second");
  });
  it("scrolls the box to its end each time a new text arrives, so the newest lines are in view", async () => {
    const { desk, user } = setup();
    const answers = [logs("one"), logs("one\ntwo\nthree")];
    let n = 0;
    desk.onApi(() => answers[n++]!);
    await user.click(screen.getByRole("button", { name: "open logs" }));
    const box = logBox();
    // jsdom lays nothing out: give the box a height of content and a scroll position it keeps.
    let top = 0;
    Object.defineProperty(box, "scrollHeight", { configurable: true, get: () => 480 });
    Object.defineProperty(box, "scrollTop", { configurable: true, get: () => top, set: (v: number) => (top = v) });
    await user.click(screen.getByRole("button", { name: "Refresh Logs" }));
    expect(box.textContent).toBe("one\ntwo\nthree");
    expect(top).toBe(480);
  });
});

describe("ApplicationLogsDialog download", () => {
  const PICKER_ARGS = { defaultPath: "KV_Database_Backup_Logs.txt", filters: [{ name: "Text", extensions: ["txt"] }] };
  const CHOSEN = "/home/op/Desktop/KV_Database_Backup_Logs.txt";

  async function openWith(desk: FakeDesk, user: ReturnType<typeof userEvent.setup>, save: (args: ApiRequestArgs) => ApiResponse | Promise<ApiResponse>) {
    desk.onApi((args) => (args.endpoint === "api/logs" ? logs("log text") : save(args)));
    await user.click(screen.getByRole("button", { name: "open logs" }));
    await within(dialog()).findByText("log text");
  }

  it.each<[string, (args: ApiRequestArgs) => ApiResponse | Promise<ApiResponse>, string]>([
    ["a 2xx answer", () => ({ status: 200, body: '{"message":"saved"}' }), `Logs successfully saved to ${CHOSEN}`],
    ["a non-2xx answer", () => ({ status: 400, body: '{"message":"no such folder"}' }), "Failed to save logs."],
    ["an unreachable service", () => Promise.reject("error sending request"), "Error saving logs."],
  ])("asks the picker for a text file, has the service write it and tells the outcome of %s", async (_name, save, message) => {
    const { desk, user, messages } = setup();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    desk.on("plugin:dialog|save", () => CHOSEN);
    await openWith(desk, user, save);

    await user.click(screen.getByRole("button", { name: "Download Logs" }));
    expect(desk.callsOf("plugin:dialog|save")).toEqual([PICKER_ARGS]);
    expect(apiCalls(desk).at(-1)).toBe(`POST api/logs/save {"path":"${CHOSEN}"}`);
    expect(messages).toEqual([message]);
    expect(screen.getByRole("button", { name: "Download Logs" })).toBeEnabled();
    if (message === "Error saving logs.") expect(errors).toHaveBeenCalled();
  });

  it("sends nothing and tells nothing when the picker is cancelled, and enables the button again", async () => {
    const { desk, user, messages } = setup();
    desk.on("plugin:dialog|save", () => null);
    await openWith(desk, user, () => ({ status: 200, body: "" }));
    await user.click(screen.getByRole("button", { name: "Download Logs" }));
    expect(apiCalls(desk)).toEqual(["GET api/logs"]);
    expect(messages).toEqual([]);
    expect(screen.getByRole("button", { name: "Download Logs" })).toBeEnabled();
  });

  it("tells an error when the picker fails, sending nothing", async () => {
    const { desk, user, messages } = setup();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    desk.on("plugin:dialog|save", () => {
      throw "Command plugin:dialog|save not allowed by ACL";
    });
    await openWith(desk, user, () => ({ status: 200, body: "" }));
    await user.click(screen.getByRole("button", { name: "Download Logs" }));
    expect(apiCalls(desk)).toEqual(["GET api/logs"]);
    expect(messages).toEqual(["Error saving logs."]);
    expect(errors).toHaveBeenCalledWith("Command plugin:dialog|save not allowed by ACL");
  });

  it("reads Saving... and is disabled until the outcome, which is told even after the dialog was closed", async () => {
    const { desk, user, messages } = setup();
    const picked = deferred<string | null>();
    const saved = deferred<ApiResponse>();
    desk.on("plugin:dialog|save", () => picked.promise);
    await openWith(desk, user, () => saved.promise);

    await user.click(screen.getByRole("button", { name: "Download Logs" }));
    const button = screen.getByRole("button", { name: "Saving..." });
    expect(button).toBeDisabled();
    await user.click(button);
    expect(desk.callsOf("plugin:dialog|save")).toHaveLength(1);

    await act(async () => picked.resolve(CHOSEN));
    expect(screen.getByRole("button", { name: "Saving..." })).toBeDisabled();
    await user.click(within(dialog()).getByRole("button", { name: "Close" }));
    await act(async () => saved.resolve({ status: 200, body: "" }));
    expect(messages).toEqual([`Logs successfully saved to ${CHOSEN}`]);

    await user.click(screen.getByRole("button", { name: "open logs" }));
    expect(screen.getByRole("button", { name: "Download Logs" })).toBeEnabled();
  });
});
