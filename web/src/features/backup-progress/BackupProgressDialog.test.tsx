import { StrictMode } from "react";
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { buildBackupRequest, initialBackupConfig } from "../../lib/records";
import { deferred, installFakeDesk, type FakeDesk } from "../../testing/fakeDesk";
import type { ApiResponse, BackupConfig } from "../../types/records";
import { BackupProgressDialog, NO_FINAL_EVENT, SCHEDULE_SAVED } from "./BackupProgressDialog";
import { controlledStream, streamOf } from "./streamFixture";

const SQLITE: BackupConfig = {
  databaseType: "SQLite",
  connectionDetails: { filePath: "/data/shop.db" },
  destination: "/backups",
  options: { compression: "zip" },
  selectedTables: ["orders", "customers"],
};

const withSchedule = (type: string | undefined): BackupConfig => ({
  ...SQLITE,
  options: type === undefined ? {} : ({ schedule: { type, time: "02:30" } } as BackupConfig["options"]),
});

let desk: FakeDesk;
let fetchMock: ReturnType<typeof vi.fn>;

/** The address and request of the n-th direct POST. */
function posted(n = 0): [string, RequestInit & { body: string }] {
  const call = fetchMock.mock.calls[n];
  if (!call) throw new Error(`no request number ${n}`);
  return call as [string, RequestInit & { body: string }];
}

beforeEach(() => {
  desk = installFakeDesk();
  desk.on("get_api_config", () => ({ port: 4123, token: "Tok3nTok3nTok3nTok3nTok3nTok3n12" }));
  fetchMock = vi.fn();
  vi.stubGlobal("fetch", fetchMock);
});

afterEach(() => {
  vi.unstubAllGlobals();
});

function answer(body: ReadableStream<Uint8Array> | null, status = 200) {
  return { status, ok: status >= 200 && status <= 299, body } as unknown as Response;
}

function openDialog(config: BackupConfig = SQLITE) {
  const onClose = vi.fn();
  const view = render(<BackupProgressDialog isOpen config={config} onClose={onClose} />);
  const rerender = (isOpen: boolean, next: BackupConfig = config) =>
    view.rerender(<BackupProgressDialog isOpen={isOpen} config={next} onClose={onClose} />);
  return { onClose, rerender };
}

/** What the dialog shows, read the way the operator sees it. */
function shown() {
  const dialog = screen.getByRole("dialog", { name: "Backup Progress" });
  const icon = dialog.querySelector("svg.lucide-loader-circle, svg.lucide-circle-check, svg.lucide-circle-x");
  return {
    status: within(dialog).getByRole("status").textContent,
    percent: within(dialog).getByTestId("progress-percent").textContent,
    label: within(dialog).getByTestId("progress-label").textContent,
    icon: icon?.getAttribute("class")?.match(/lucide-(loader-circle|circle-check|circle-x)/)?.[1],
    fill: (within(dialog).getByTestId("progress-fill") as HTMLElement).style.backgroundColor,
    closeControls: within(dialog)
      .queryAllByRole("button")
      .map((b) => b.getAttribute("aria-label") ?? b.textContent),
    pleaseWait: within(dialog).queryByText("Please do not close this window.") !== null,
  };
}

const BLUE = "rgb(0, 95, 184)";
const RED = "rgb(209, 52, 56)";
const WORKING = { icon: "loader-circle", fill: BLUE, closeControls: [], pleaseWait: true };
const CLOSE_CONTROLS = ["Close the dialog", "Close"];

describe("BackupProgressDialog, saving a schedule", () => {
  it.each(["daily", "weekly", "monthly"])("saves a %s schedule through the bridge and streams nothing", async (type) => {
    const reply = deferred<ApiResponse>();
    desk.onApi(() => reply.promise);
    const config = withSchedule(type);
    openDialog(config);

    expect(shown()).toMatchObject({ ...WORKING, status: "Saving schedule...", percent: "0%", label: "In Progress" });
    expect(desk.callsOf("api_request")).toEqual([
      { endpoint: "api/schedule", method: "POST", body: JSON.stringify(buildBackupRequest(config)) },
    ]);

    await act(async () => reply.resolve({ status: 201, body: "" }));
    expect(shown()).toMatchObject({
      status: SCHEDULE_SAVED,
      percent: "100%",
      label: "Done",
      icon: "circle-check",
      fill: BLUE,
      closeControls: CLOSE_CONTROLS,
      pleaseWait: false,
    });
    expect(fetchMock).not.toHaveBeenCalled();
    expect(desk.commands()).not.toContain("get_api_config");
  });

  it.each<[string, () => ApiResponse, string]>([
    [
      "refused with the service's reason",
      () => ({ status: 400, body: '{"message":"options.schedule.time is missing (HH:MM)"}' }),
      "Backup failed: Failed to save the schedule. options.schedule.time is missing (HH:MM)",
    ],
    ["answered 500 with an empty message", () => ({ status: 500, body: '{"message":""}' }), "Backup failed: Failed to save the schedule."],
    ["answered 404 without a body", () => ({ status: 404, body: "" }), "Backup failed: Failed to save the schedule."],
    ["answered 502 with a body that is no JSON", () => ({ status: 502, body: "Bad Gateway" }), "Backup failed: Failed to save the schedule."],
    ["the service cannot be reached", () => { throw "error sending request for url"; }, "Backup failed: error sending request for url"],
  ])("fails when the save is %s", async (_name, reply, status) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    desk.onApi(reply);
    openDialog(withSchedule("daily"));
    expect(await screen.findByText(status)).toBeInTheDocument();
    expect(shown()).toMatchObject({
      percent: "100%",
      label: "Failed",
      icon: "circle-x",
      fill: RED,
      closeControls: CLOSE_CONTROLS,
    });
  });
});

describe("BackupProgressDialog, a one-time run", () => {
  it.each<[string, string | undefined]>([
    ["no schedule", undefined],
    ["the schedule type none", "none"],
    ["an empty schedule type", ""],
  ])("posts the request straight to the service with %s", async (_name, type) => {
    const body = controlledStream();
    fetchMock.mockResolvedValue(answer(body.stream));
    const config = withSchedule(type);
    openDialog(config);
    expect(shown()).toMatchObject({ ...WORKING, status: "Initializing backup...", percent: "0%", label: "In Progress" });

    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalledTimes(1));
    const [url, init] = posted();
    expect(url).toBe("http://127.0.0.1:4123/api/backup");
    expect(init).toEqual({
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Kestro-Auth": "Tok3nTok3nTok3nTok3nTok3nTok3n12" },
      body: JSON.stringify(buildBackupRequest(config)),
    });
    expect(desk.commands()).toEqual(["get_api_config"]);
  });

  it("sends the configuration's request record, key by key", async () => {
    fetchMock.mockResolvedValue(answer(streamOf(['data: {"isComplete":true}\n'])));
    openDialog(SQLITE);
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalled());
    expect(posted()[1].body).toBe(
      '{"config":{"databaseType":"SQLite","filePath":"/data/shop.db"},"selectedTables":["orders","customers"],' +
        '"destinationPath":"/backups","exportFormat":"data","options":{"compression":"zip"}}',
    );
  });

  it("follows the events as they arrive and offers closing once the run is done", async () => {
    const user = userEvent.setup();
    const body = controlledStream();
    fetchMock.mockResolvedValue(answer(body.stream));
    const { onClose } = openDialog();

    await act(async () => body.push('data: {"progress":25,"status":"Exporting orders"}\n'));
    await screen.findByText("Exporting orders");
    expect(shown()).toMatchObject({ ...WORKING, percent: "25%", label: "In Progress" });
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "25");

    // Half a line changes nothing until its end arrives.
    await act(async () => body.push('data: {"progress":80,"sta'));
    expect(shown().percent).toBe("25%");
    await act(async () => body.push('tus":"Compressing"}\ndata: {"progress":100,"status":"Backup completed","isComplete":true}\n'));
    await screen.findByText("Backup completed");
    expect(shown()).toMatchObject({
      percent: "100%",
      label: "Done",
      icon: "circle-check",
      fill: BLUE,
      closeControls: CLOSE_CONTROLS,
      pleaseWait: false,
    });

    await user.click(screen.getByRole("button", { name: "Close the dialog" }));
    await user.click(screen.getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(2);
    await act(async () => body.end());
  });

  it.each<[string, number, string[], Partial<ReturnType<typeof shown>>]>([
    [
      "a refusal without events",
      401,
      ['{"error":"unauthorized"}\n'],
      { status: "Backup failed: " + NO_FINAL_EVENT, percent: "100%", label: "Failed", icon: "circle-x", fill: RED },
    ],
    [
      "events that never decide the outcome",
      200,
      ['data: {"progress":40,"status":"Exporting"}\n', 'data: {"progress":60}\n'],
      { status: "Backup failed: " + NO_FINAL_EVENT, percent: "100%", label: "Failed", icon: "circle-x", fill: RED },
    ],
    [
      "an error reported by the service",
      200,
      ['data: {"progress":35,"status":"Exporting"}\n', 'data: {"progress":35,"status":"SQLite: database is locked","isError":true}\n'],
      { status: "SQLite: database is locked", percent: "35%", label: "Failed", icon: "circle-x", fill: RED },
    ],
    [
      "an error without status or progress",
      200,
      ['data: {"progress":50}\ndata: {"isError":true}\n'],
      { status: "Processing...", percent: "0%", label: "Failed", icon: "circle-x", fill: RED },
    ],
    [
      "completion followed by an error",
      200,
      ['data: {"progress":100,"status":"Done","isComplete":true}\n', 'data: {"progress":100,"status":"Upload failed","isError":true}\n'],
      { status: "Upload failed", percent: "100%", label: "Done", icon: "circle-x", fill: RED },
    ],
    [
      "a last event without a line feed, with CR LF lines before it",
      500,
      ['data: {"progress":10}\r\n', 'data: {"progress":100,"status":"Backup completed","isComplete":true}'],
      { status: "Backup completed", percent: "100%", label: "Done", icon: "circle-check", fill: BLUE },
    ],
  ])("ends on %s", async (_name, status, chunks, expected) => {
    fetchMock.mockResolvedValue(answer(streamOf(chunks), status));
    openDialog();
    await vi.waitFor(() => expect(shown().closeControls).toEqual(CLOSE_CONTROLS));
    expect(shown()).toMatchObject({ ...expected, pleaseWait: false });
  });

  it("skips a line it cannot parse, logs it, and goes on", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    fetchMock.mockResolvedValue(
      answer(streamOf(['data: {"progress":20\n', 'data:{"isError":true}\n', 'data: {"progress":100,"status":"ok","isComplete":true}\n'])),
    );
    openDialog();
    await screen.findByText("ok");
    expect(shown()).toMatchObject({ label: "Done", icon: "circle-check" });
    expect(log).toHaveBeenCalledWith("Error parsing SSE data:", expect.any(SyntaxError));
  });

  it.each<[string, () => void, string]>([
    [
      "the shell refuses get_api_config",
      () => desk.on("get_api_config", () => { throw "Command get_api_config not found"; }),
      "Backup failed: Command get_api_config not found",
    ],
    [
      "the shell's answer has no port",
      () => desk.on("get_api_config", () => ({ token: "x" })),
      "Backup failed: The shell's answer to get_api_config is not a port and a token",
    ],
    [
      "get_api_config fails without a text",
      () => desk.on("get_api_config", () => { throw ""; }),
      "Backup failed: The backup service's address could not be obtained.",
    ],
    ["the POST cannot be sent", () => fetchMock.mockRejectedValue(new TypeError("Failed to fetch")), "Backup failed: Failed to fetch"],
    [
      "the answer has no readable body",
      () => fetchMock.mockResolvedValue(answer(null)),
      "Backup failed: ReadableStream not supported in this environment.",
    ],
    [
      "the connection breaks while reading",
      () =>
        fetchMock.mockResolvedValue(
          answer(
            new ReadableStream({
              start(c) {
                c.enqueue(new TextEncoder().encode('data: {"progress":30}\n'));
                c.error(new TypeError("The network connection was lost."));
              },
            }),
          ),
        ),
      "Backup failed: The network connection was lost.",
    ],
  ])("fails when %s", async (_name, arrange, status) => {
    arrange();
    openDialog();
    expect(await screen.findByText(status)).toBeInTheDocument();
    expect(shown()).toMatchObject({ percent: "100%", label: "Failed", icon: "circle-x", fill: RED, closeControls: CLOSE_CONTROLS });
  });
});

describe("BackupProgressDialog, openings", () => {
  it("is closed by Escape only once the outcome is known, as by its close controls", async () => {
    const reply = deferred<ApiResponse>();
    desk.onApi(() => reply.promise);
    const { onClose } = openDialog(withSchedule("daily"));
    const user = userEvent.setup();

    await user.keyboard("{Escape}");
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => reply.resolve({ status: 200, body: "" }));
    await user.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("draws nothing while closed and sends nothing", () => {
    render(<BackupProgressDialog isOpen={false} config={SQLITE} onClose={() => {}} />);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(desk.calls).toEqual([]);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("starts each opening afresh and drops what the closed one still receives", async () => {
    const first = controlledStream();
    const second = controlledStream();
    fetchMock.mockResolvedValueOnce(answer(first.stream)).mockResolvedValueOnce(answer(second.stream));
    const { rerender } = openDialog();
    await act(async () => first.push('data: {"progress":100,"status":"first run done","isComplete":true}\n'));
    await screen.findByText("first run done");

    rerender(false);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    rerender(true);
    expect(shown()).toMatchObject({ ...WORKING, status: "Initializing backup...", percent: "0%", label: "In Progress" });
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalledTimes(2));

    // The first run's stream goes on after its dialog closed: none of it shows.
    await act(async () => {
      first.push('data: {"progress":55,"status":"stale","isError":true}\n');
      first.end();
    });
    expect(shown()).toMatchObject({ ...WORKING, status: "Initializing backup...", percent: "0%" });

    await act(async () => second.push('data: {"progress":10,"status":"second run"}\n'));
    expect(shown()).toMatchObject({ ...WORKING, status: "second run", percent: "10%" });
  });

  it("ignores a schedule save answered after the dialog closed", async () => {
    const reply = deferred<ApiResponse>();
    desk.onApi(() => reply.promise);
    const error = vi.spyOn(console, "error");
    const { rerender } = openDialog(withSchedule("weekly"));
    rerender(false);
    await act(async () => reply.resolve({ status: 500, body: "" }));
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(error).not.toHaveBeenCalled();
  });

  it("sends one request and still shows its events under the development double mount", async () => {
    const body = controlledStream();
    fetchMock.mockResolvedValue(answer(body.stream));
    render(
      <StrictMode>
        <BackupProgressDialog isOpen config={SQLITE} onClose={() => {}} />
      </StrictMode>,
    );
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalled());
    await act(async () => body.push('data: {"progress":100,"status":"all done","isComplete":true}\n'));
    await screen.findByText("all done");
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(desk.commands()).toEqual(["get_api_config"]);
  });

  it("keeps to the configuration it opened with", async () => {
    const body = controlledStream();
    fetchMock.mockResolvedValue(answer(body.stream));
    const { rerender } = openDialog(SQLITE);
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalledTimes(1));
    rerender(true, { ...withSchedule("daily"), destination: "/elsewhere" });
    await act(async () => body.push('data: {"progress":5,"status":"still the first"}\n'));
    await screen.findByText("still the first");
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(desk.callsOf("api_request")).toEqual([]);
    expect(JSON.parse(posted()[1].body).destinationPath).toBe("/backups");
  });

  it("runs the initial configuration with an empty selection and options", async () => {
    fetchMock.mockResolvedValue(answer(streamOf([])));
    openDialog(initialBackupConfig());
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalled());
    expect(posted()[1].body).toBe(
      '{"config":{"databaseType":"SQL Server"},"selectedTables":[],"destinationPath":"","exportFormat":"data","options":{}}',
    );
  });
});
