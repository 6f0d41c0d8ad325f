import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeDesk, type FakeDesk } from "../../testing/fakeDesk";
import type { ApiRequestArgs, ApiResponse, BackupRequest, BackupRun } from "../../types/records";
import { ControlCenter } from "./ControlCenter";

// Timers are faked throughout: the screen's polling is the behaviour under test.
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

type Answer = ApiResponse | Promise<ApiResponse> | (() => ApiResponse | Promise<ApiResponse>);

const json = (value: unknown, status = 200): ApiResponse => ({ status, body: JSON.stringify(value) });
const unreachable = () => Promise.reject("error sending request");

/**
 * A stand-in for the backup service behind the shell: answers by "METHOD
 * endpoint"; an answer may be a queue, used up one request at a time and then
 * repeating its last entry.
 */
function service(desk: FakeDesk, routes: Record<string, Answer | Answer[]>) {
  desk.onApi((args: ApiRequestArgs) => {
    const route = routes[`${args.method} ${args.endpoint}`];
    if (route === undefined) return { status: 404, body: '{"message":"no route"}' };
    let answer: Answer;
    if (Array.isArray(route)) {
      answer = route.length > 1 ? route.shift()! : route[0]!;
    } else {
      answer = route;
    }
    return typeof answer === "function" ? answer() : answer;
  });
}

function setup(routes: Record<string, Answer | Answer[]>, answer: boolean = true) {
  const desk = installFakeDesk();
  const questions: string[] = [];
  const messages: string[] = [];
  desk.on("plugin:dialog|message", (args) => {
    if (args.buttons === "OkCancel") {
      questions.push(String(args.message));
      return answer;
    }
    messages.push(String(args.message));
    return true;
  });
  service(desk, routes);
  const view = render(<ControlCenter />);
  return { desk, questions, messages, view };
}

/** Lets pending answers settle and the timers run for `ms`. */
const elapse = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

const requests = (desk: FakeDesk) =>
  desk.callsOf("api_request").map((a) => {
    const { method, endpoint } = a as unknown as ApiRequestArgs;
    return `${method} ${endpoint}`;
  });
const countOf = (desk: FakeDesk, request: string) => requests(desk).filter((r) => r === request).length;

const schedulesPanel = () => screen.getByRole("region", { name: "Active Schedules" });
const historyPanel = () => screen.getByRole("region", { name: "Backup Activity & Run History" });
const rowsOf = (panel: HTMLElement) => within(panel).getAllByRole("row").slice(1);
const cellsOf = (row: HTMLElement) => within(row).getAllByRole("cell").map((c) => c.textContent);

const sqlServer: BackupRequest = {
  config: { databaseType: "SQL Server", server: "db01", database: "Sales" },
  selectedTables: ["orders"],
  destinationPath: "D:\\Backups\\Sales",
  exportFormat: "native",
  options: { schedule: { type: "daily", time: "02:30" } },
};
const sqlite: BackupRequest = {
  config: { databaseType: "SQLite", filePath: "/data/sales db.sqlite" },
  selectedTables: [],
  destinationPath: "/backups",
  exportFormat: "data",
  options: { compression: "zip", schedule: { type: "weekly", time: "06:00" } },
};

const run = (fields: Partial<BackupRun>): BackupRun => ({
  id: "r1",
  databaseName: "Sales",
  databaseType: "SQL Server",
  startTime: "2026-12-16T08:00:00.000Z",
  status: "Completed",
  progress: 100,
  type: "Scheduled",
  details: "Backup finished",
  ...fields,
});

const ROUTES_EMPTY = { "GET api/schedules": json([]), "GET api/backup/runs": json([]) };

describe("ControlCenter lists", () => {
  it("shows each panel's loading text until its own load ends, neither waiting for the other", async () => {
    const schedules = deferred<ApiResponse>();
    const runs = deferred<ApiResponse>();
    const { desk } = setup({ "GET api/schedules": schedules.promise, "GET api/backup/runs": runs.promise });
    expect(requests(desk)).toEqual(["GET api/schedules", "GET api/backup/runs"]);
    expect(within(schedulesPanel()).getByText("Loading schedules...")).toBeInTheDocument();
    expect(within(historyPanel()).getByText("Loading activity history...")).toBeInTheDocument();

    await act(async () => runs.resolve(json([])));
    expect(within(historyPanel()).getByText("No backup activities recorded yet.")).toBeInTheDocument();
    expect(within(schedulesPanel()).getByText("Loading schedules...")).toBeInTheDocument();
    await act(async () => schedules.resolve(json([])));
    expect(within(schedulesPanel()).getByText("No active database backup schedules configured.")).toBeInTheDocument();
  });

  it.each<[string, Answer]>([
    ["an empty array", json([])],
    ["a 2xx body that is no array", json({ message: "ok" })],
    ["an empty 2xx body", { status: 204, body: "" }],
    ["a non-2xx status", json([sqlServer], 500)],
    ["an unreachable service", unreachable],
  ])("shows both empty texts and their icons after %s", async (_name, answer) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    setup({ "GET api/schedules": answer, "GET api/backup/runs": answer });
    await elapse();
    expect(within(schedulesPanel()).getByText("No active database backup schedules configured.")).toBeInTheDocument();
    expect(within(historyPanel()).getByText("No backup activities recorded yet.")).toBeInTheDocument();
    expect(within(schedulesPanel()).getByTestId("empty-icon")).toHaveClass("lucide-database");
    expect(within(historyPanel()).getByTestId("empty-icon")).toHaveClass("lucide-clock");
    if (answer === unreachable) {
      const lines = errors.mock.calls.map((c) => c[0]);
      expect(lines).toContain("Failed to fetch schedules");
      expect(lines).toContain("Failed to fetch runs");
    }
  });

  it("lists each schedule entry by its name, engine, schedule, destination and format", async () => {
    const entries: BackupRequest[] = [
      sqlServer,
      sqlite,
      { ...sqlServer, config: { databaseType: "MySQL", database: "" , filePath: "" }, exportFormat: undefined as never, options: {} },
      { ...sqlServer, config: { databaseType: "PostgreSQL", database: "hr" }, options: { schedule: { type: "none", time: "01:00" } } },
      { ...sqlServer, config: { databaseType: "MariaDB", database: "crm" }, options: { schedule: { type: "monthly" } } },
      { ...sqlite, config: { databaseType: "SQLite", filePath: "C:\\data\\shop.db" } },
      // Saved with SFTP after a local folder had been filled in: the folder is not where it goes.
      {
        ...sqlServer,
        config: { databaseType: "PostgreSQL", database: "ledger" },
        options: {
          destinationType: "cloud",
          cloudProvider: "sftp",
          cloudCredentials: { host: "files.example.net", username: "backup", password: "hunter2", path: "nightly" },
          schedule: { type: "daily", time: "01:15" },
        },
      },
    ];
    setup({ "GET api/schedules": json(entries), "GET api/backup/runs": json([]) });
    await elapse();
    const rows = rowsOf(schedulesPanel());
    expect(rows.map((r) => cellsOf(r).slice(0, 5))).toEqual([
      ["Sales", "SQL Server", "DAILY at 02:30", "D:\\Backups\\Sales", "Native Dump"],
      ["sales db.sqlite", "SQLite", "WEEKLY at 06:00", "/backups", "Data Export"],
      ["Unnamed", "MySQL", "Manual Only", "D:\\Backups\\Sales", "Data Export"],
      ["hr", "PostgreSQL", "Manual Only", "D:\\Backups\\Sales", "Native Dump"],
      ["crm", "MariaDB", "MONTHLY", "D:\\Backups\\Sales", "Native Dump"],
      ["shop.db", "SQLite", "WEEKLY at 06:00", "/backups", "Data Export"],
      ["ledger", "PostgreSQL", "DAILY at 01:15", "sftp://backup@files.example.net:22/nightly", "Native Dump"],
    ]);
    expect(within(rows[6]!).getByTitle("sftp://backup@files.example.net:22/nightly")).toBeInTheDocument();
    expect(rows[6]!.textContent).not.toContain("hunter2");
    // A file is listed by its name, as the history names its runs; the whole path is its tooltip.
    expect(within(rows[1]!).getByTitle("/data/sales db.sqlite")).toHaveTextContent("sales db.sqlite");
    expect(within(rows[5]!).getByTitle("C:\\data\\shop.db")).toHaveTextContent("shop.db");
    expect(within(rows[0]!).getByTitle("D:\\Backups\\Sales")).toBeInTheDocument();
    expect(within(rows[0]!).getByRole("button", { name: /^Run Now / })).toHaveAttribute("title", "Run this backup config now");
    expect(within(rows[0]!).getByRole("button", { name: /^Remove Schedule / })).toBeInTheDocument();
  });

  it("shows a running run's progress and STOP, a finished run's message, and an unknown status as plain text", async () => {
    const runs = [
      run({ id: "a", status: "Running", progress: 40, details: "Exporting orders", endTime: "" }),
      run({ id: "b", status: "Failed", details: "Disk full" }),
      run({ id: "c", status: "Queued", details: "Waiting" }),
    ];
    setup({ "GET api/schedules": json([]), "GET api/backup/runs": json(runs) });
    await elapse();
    const [running, failed, queued] = rowsOf(historyPanel()) as [HTMLElement, HTMLElement, HTMLElement];

    expect(within(running).getByTestId("run-status")).toHaveTextContent("Running");
    expect(within(running).getByTestId("run-status")).toHaveClass("run-pulse");
    expect(within(running).getByTestId("run-status").querySelector("svg")).toHaveClass("lucide-refresh-cw", "run-spin");
    expect(within(running).getByText("40%")).toBeInTheDocument();
    expect(within(running).getByRole("progressbar").style.getPropertyValue("--run-done")).toBe("0.4");
    expect(within(running).getByText("Exporting orders")).toBeInTheDocument();
    expect(within(running).getByRole("button", { name: /^STOP / })).toHaveAttribute("title", "Force Stop Backup Process");

    expect(within(failed).getByTestId("run-status").querySelector("svg")).toHaveClass("lucide-circle-x");
    expect(within(failed).getByTestId("run-status")).not.toHaveClass("run-pulse");
    expect(within(failed).getByTestId("run-status").querySelector("svg")).not.toHaveClass("run-spin");
    expect(within(failed).getByTitle("Disk full")).toHaveTextContent("Disk full");
    expect(within(failed).queryByRole("progressbar")).not.toBeInTheDocument();
    expect(within(failed).queryByRole("button", { name: /^STOP / })).not.toBeInTheDocument();

    expect(within(queued).getByTestId("run-status")).toHaveTextContent(/^Queued$/);
    expect(within(queued).getByTestId("run-status").querySelector("svg")).toBeNull();
    expect(within(queued).queryByRole("progressbar")).not.toBeInTheDocument();
    expect(within(queued).queryByRole("button", { name: /^STOP / })).not.toBeInTheDocument();
    for (const row of [running, failed, queued]) {
      expect(within(row).getByRole("button", { name: /^View run details of / })).toBeInTheDocument();
    }
  });

  it("starts afresh when shown again: loading texts and both lists reloaded", async () => {
    const { desk, view } = setup({ "GET api/schedules": json([sqlServer]), "GET api/backup/runs": json([run({})]) });
    await elapse();
    expect(rowsOf(schedulesPanel())).toHaveLength(1);
    view.unmount();

    service(desk, { "GET api/schedules": deferred<ApiResponse>().promise, "GET api/backup/runs": deferred<ApiResponse>().promise });
    render(<ControlCenter />);
    expect(screen.getByText("Loading schedules...")).toBeInTheDocument();
    expect(screen.getByText("Loading activity history...")).toBeInTheDocument();
    expect(requests(desk)).toEqual(["GET api/schedules", "GET api/backup/runs", "GET api/schedules", "GET api/backup/runs"]);
  });
});

describe("ControlCenter polling and Run Now", () => {
  it("does not poll a history without a running entry", async () => {
    const { desk } = setup({ "GET api/schedules": json([]), "GET api/backup/runs": json([run({ status: "Stopped" })]) });
    await elapse(10_000);
    expect(requests(desk)).toEqual(["GET api/schedules", "GET api/backup/runs"]);
  });

  it("polls every 2000 ms while a listed run is running, keeps the list through failed reloads, and stops once none runs", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const runs = [
      json([run({ status: "Running", progress: 10 })]),
      json([run({ status: "Completed", details: "never shown" })], 500),
      unreachable,
      json([run({ status: "Running", progress: 70 })]),
      json([run({ status: "Completed", details: "Done" })]),
    ];
    const { desk } = setup({ "GET api/schedules": json([]), "GET api/backup/runs": runs });
    await elapse();
    expect(within(historyPanel()).getByText("10%")).toBeInTheDocument();

    await elapse(1999);
    expect(countOf(desk, "GET api/backup/runs")).toBe(1);
    await elapse(1);
    expect(countOf(desk, "GET api/backup/runs")).toBe(2);
    expect(within(historyPanel()).getByText("10%")).toBeInTheDocument();
    await elapse(2000);
    expect(countOf(desk, "GET api/backup/runs")).toBe(3);
    expect(within(historyPanel()).getByText("10%")).toBeInTheDocument();
    await elapse(2000);
    expect(within(historyPanel()).getByText("70%")).toBeInTheDocument();
    await elapse(2000);
    expect(within(historyPanel()).getByText("Done")).toBeInTheDocument();
    expect(screen.queryByText("Loading activity history...")).not.toBeInTheDocument();

    await elapse(10_000);
    expect(countOf(desk, "GET api/backup/runs")).toBe(5);
  });

  it("keeps each run's row through polls, redrawing only the rows whose run changed", async () => {
    const older = run({ id: "old", details: "Old one" });
    const twin = run({ id: "twin", details: "First twin" });
    const polls = [
      json([run({ id: "live", status: "Running", progress: 10 }), older, twin, { ...twin, details: "Second twin" }]),
      // A new run ahead of them all, the running one further on, the others unchanged.
      json([run({ id: "new", status: "Running", progress: 1 }), run({ id: "live", status: "Running", progress: 40 }),
        older, twin, { ...twin, details: "Second twin" }]),
    ];
    setup({ "GET api/schedules": json([]), "GET api/backup/runs": polls });
    await elapse();
    const before = rowsOf(historyPanel());
    expect(before.map((r) => cellsOf(r)[4])).toEqual(["Backup finished10%", "Old one", "First twin", "Second twin"]);
    await elapse(2000);
    const after = rowsOf(historyPanel());
    expect(after.map((r) => cellsOf(r)[4])).toEqual(["Backup finished1%", "Backup finished40%", "Old one", "First twin", "Second twin"]);
    // The same elements, not new ones: unchanged rows were neither drawn again nor replaced.
    after.slice(1).forEach((row, i) => expect(row).toBe(before[i]));
  });

  it("lists a local run at once, posts the entry under its id, and reloads 500 ms later", async () => {
    vi.setSystemTime(new Date("2026-12-16T09:15:30.123Z"));
    const { desk } = setup({
      "GET api/schedules": json([sqlite, sqlServer]),
      "GET api/backup/runs": [json([]), json([run({ id: "service-view", status: "Completed", details: "From the service" })])],
    });
    await elapse();
    desk.on("api_request", (args) => {
      const { method, endpoint } = args as unknown as ApiRequestArgs;
      if (method === "POST") return new Promise<ApiResponse>(() => {}); // a run's request stays open
      if (endpoint === "api/backup/runs") return json([run({ id: "service-view", status: "Completed", details: "From the service" })]);
      return json([]);
    });

    fireEvent.click(within(rowsOf(schedulesPanel())[0]!).getByRole("button", { name: /^Run Now / }));
    const posts = desk.callsOf("api_request").filter((a) => a.method === "POST") as unknown as ApiRequestArgs[];
    expect(posts).toHaveLength(1);
    const id = /^api\/backup\?runId=([0-9a-z]{1,7})$/.exec(posts[0]!.endpoint)?.[1];
    expect(id).toBeDefined();
    expect(posts[0]!.body).toBe(JSON.stringify(sqlite));

    await elapse();
    const [local] = rowsOf(historyPanel()) as [HTMLElement];
    // A SQLite entry has no database: its local run is named "Database".
    expect(cellsOf(local).slice(0, 3)).toEqual(["Database", new Date("2026-12-16T09:15:30.123Z").toLocaleString(), "Manual"]);
    expect(within(local).getByText("Initializing...")).toBeInTheDocument();
    expect(within(local).getByText("0%")).toBeInTheDocument();

    await elapse(499);
    expect(countOf(desk, "GET api/backup/runs")).toBe(1);
    await elapse(1);
    expect(countOf(desk, "GET api/backup/runs")).toBe(2);
    expect(cellsOf(rowsOf(historyPanel())[0]!)).toContain("From the service");
    expect(rowsOf(historyPanel())).toHaveLength(1);
    await elapse(10_000);
    expect(countOf(desk, "GET api/backup/runs")).toBe(2);
  });

  it("opens the local run's details with the same fields it was listed with", async () => {
    vi.setSystemTime(new Date("2026-12-16T09:15:30.123Z"));
    const { desk } = setup({ "GET api/schedules": json([sqlServer]), "GET api/backup/runs": json([]) });
    await elapse();
    desk.on("api_request", () => new Promise<ApiResponse>(() => {}));
    fireEvent.click(screen.getByRole("button", { name: /^Run Now / }));
    await elapse();
    fireEvent.click(screen.getByRole("button", { name: /^View run details of / }));
    const dialog = screen.getByRole("dialog", { name: "Run Log Detail" });
    expect(dialog).toHaveTextContent("Sales (SQL Server)");
    expect(dialog).toHaveTextContent("0% complete");
    expect(dialog).toHaveTextContent("N/A");
  });

  it("keeps a local run of an unreachable service running and retries every 2000 ms until the screen is left", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { desk, view } = setup({ "GET api/schedules": json([sqlServer]), "GET api/backup/runs": json([]) });
    await elapse();
    desk.on("api_request", unreachable);

    fireEvent.click(screen.getByRole("button", { name: /^Run Now / }));
    fireEvent.click(screen.getByRole("button", { name: /^Run Now / }));
    await elapse();
    expect(errors.mock.calls.map((c) => c[0])).toContain("Failed to trigger backup");
    // Never disabled: each press lists another run under another id.
    const ids = requests(desk).filter((r) => r.startsWith("POST"));
    expect(new Set(ids).size).toBe(2);
    expect(rowsOf(historyPanel())).toHaveLength(2);

    await elapse(500);
    expect(countOf(desk, "GET api/backup/runs")).toBe(3);
    await elapse(2000);
    expect(countOf(desk, "GET api/backup/runs")).toBe(4);
    await elapse(4000);
    expect(countOf(desk, "GET api/backup/runs")).toBe(6);
    for (const row of rowsOf(historyPanel())) expect(within(row).getByTestId("run-status")).toHaveTextContent("Running");

    view.unmount();
    await elapse(10_000);
    expect(countOf(desk, "GET api/backup/runs")).toBe(6);
  });

  it("still sends the reload scheduled by a Run Now after the screen is left, and its answer changes nothing", async () => {
    const { desk, view } = setup({ "GET api/schedules": json([sqlServer]), "GET api/backup/runs": json([]) });
    await elapse();
    fireEvent.click(screen.getByRole("button", { name: /^Run Now / }));
    view.unmount();
    await elapse(500);
    expect(countOf(desk, "GET api/backup/runs")).toBe(2);
    await elapse(10_000);
    expect(countOf(desk, "GET api/backup/runs")).toBe(2);
  });
});

describe("ControlCenter with a long history", () => {
  // jsdom lays nothing out: the history panel is given 370 px of height, rows 37 px each, and a
  // scroll position, as a browser would report them.
  const ROW = 37;
  let scrolled = 0;
  let areaHeight = 370;
  beforeEach(() => {
    scrolled = 0;
    areaHeight = 370;
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.hasAttribute("data-scroll-area") ? areaHeight : 0;
    });
    vi.spyOn(HTMLElement.prototype, "scrollTop", "get").mockImplementation(function (this: HTMLElement) {
      return this.hasAttribute("data-scroll-area") ? scrolled : 0;
    });
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      const box = (top: number, height: number) => ({ top, height, bottom: top + height, left: 0, right: 0, width: 0, x: 0, y: top, toJSON: () => ({}) });
      if (this.hasAttribute("data-scroll-area")) return box(0, areaHeight);
      if (this.tagName !== "TR") return box(0, 0);
      const body = this.parentElement!;
      const spacer = body.firstElementChild as HTMLElement;
      if (this === spacer) return box(-scrolled, parseFloat(spacer.style.height) || 0);
      return box(-scrolled + (parseFloat(spacer.style.height) || 0), ROW);
    });
  });
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  const history = Array.from({ length: 200 }, (_, i) => run({ id: `r${i}`, databaseName: `db-${i}` }));
  // Plain selectors: role queries over a long table are slow in jsdom.
  const names = () =>
    Array.from(historyPanel().querySelectorAll("tbody > tr:not([aria-hidden])")).map((r) => r.querySelector("td")!.textContent);
  const spacerHeights = () =>
    Array.from(historyPanel().querySelectorAll<HTMLElement>("tbody > tr[aria-hidden]")).map((r) => r.style.height);

  it("draws only the rows around what the panel shows, standing in for the others at their height", async () => {
    setup({ "GET api/schedules": json([]), "GET api/backup/runs": json(history) });
    await elapse();
    // Ten rows show; eight more are drawn beyond the lower edge.
    expect(names()).toEqual(history.slice(0, 18).map((r) => r.databaseName));
    expect(spacerHeights()).toEqual(["0px", `${(200 - 18) * ROW}px`]);

    scrolled = 100 * ROW;
    await act(async () => void historyPanel().querySelector("[data-scroll-area]")!.dispatchEvent(new Event("scroll")));
    expect(names()).toEqual(history.slice(92, 118).map((r) => r.databaseName));
    expect(spacerHeights()).toEqual([`${92 * ROW}px`, `${(200 - 118) * ROW}px`]);

    scrolled = 200 * ROW - 370;
    await act(async () => void historyPanel().querySelector("[data-scroll-area]")!.dispatchEvent(new Event("scroll")));
    expect(names().at(-1)).toBe("db-199");
    expect(spacerHeights()[1]).toBe("0px");
  }, 20_000);

  it("measures a panel that gets its size only after the rows came, as in a window still hidden", async () => {
    const resized: (() => void)[] = [];
    vi.stubGlobal("ResizeObserver", class {
      constructor(callback: () => void) {
        resized.push(callback);
      }
      observe() {}
      disconnect() {}
    });
    areaHeight = 0;
    setup({ "GET api/schedules": json([]), "GET api/backup/runs": json(history) });
    await elapse();
    // Not laid out: a few rows, enough to measure one, and nothing stands in for the rest yet.
    expect(names()).toEqual(history.slice(0, 10).map((r) => r.databaseName));
    expect(spacerHeights()).toEqual(["0px", "0px"]);

    areaHeight = 370;
    await act(async () => resized.forEach((callback) => callback()));
    expect(names()).toEqual(history.slice(0, 18).map((r) => r.databaseName));
    expect(spacerHeights()).toEqual(["0px", `${(200 - 18) * ROW}px`]);
  }, 20_000);
});

describe("ControlCenter questions before stop and remove", () => {
  it.each([
    ["stop", /^STOP Sales started /, "Are you sure you want to stop this active backup process?"],
    ["remove", "Remove Schedule Sales", "Are you sure you want to remove the schedule for Sales?"],
  ])("sends nothing and changes nothing when the %s question is declined", async (_name, button, question) => {
    const { desk, questions, messages } = setup(
      { "GET api/schedules": json([sqlServer]), "GET api/backup/runs": json([run({ status: "Running" })]) },
      false,
    );
    await elapse();
    const before = requests(desk).length;
    fireEvent.click(screen.getByRole("button", { name: button }));
    await elapse();
    expect(questions).toEqual([question]);
    expect(requests(desk)).toHaveLength(before);
    expect(messages).toEqual([]);
    expect(rowsOf(schedulesPanel())).toHaveLength(1);
  });

  it.each<[string, Answer, string[], string | null, string | null]>([
    ["a 2xx answer reloads the runs", json({ message: "Stopping run r1" }), ["GET api/backup/runs"], null, null],
    ["a non-2xx answer is told", json({ message: "No run" }, 404), [], "Failed to cancel backup. It may have already finished.", null],
    ["an unreachable service is only noted", unreachable, [], null, "Failed to cancel backup"],
  ])("stops a run after OK: %s", async (_name, answer, after, message, consoleLine) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { desk, messages } = setup({
      "GET api/schedules": json([]),
      "GET api/backup/runs": json([run({ id: "r1", status: "Running" })]),
      "POST api/backup/stop/r1": answer,
    });
    await elapse();
    const before = requests(desk).length;
    fireEvent.click(screen.getByRole("button", { name: /^STOP / }));
    await elapse();
    expect(requests(desk).slice(before)).toEqual(["POST api/backup/stop/r1", ...after]);
    expect(messages).toEqual(message ? [message] : []);
    if (consoleLine) expect(errors.mock.calls.map((c) => c[0])).toContain(consoleLine);
  });

  it("tells nothing of a stop answered after the screen was left", async () => {
    const stopped = deferred<ApiResponse>();
    const { desk, messages, view } = setup({
      "GET api/schedules": json([]),
      "GET api/backup/runs": json([run({ id: "r1", status: "Running" })]),
      "POST api/backup/stop/r1": stopped.promise,
    });
    await elapse();
    fireEvent.click(screen.getByRole("button", { name: /^STOP / }));
    await elapse();
    view.unmount();
    await act(async () => stopped.resolve(json({ message: "No run" }, 404)));
    await elapse(5000);
    expect(messages).toEqual([]);
    expect(requests(desk).at(-1)).toBe("POST api/backup/stop/r1");
  });

  it.each([
    ["a database", sqlServer, "Sales", "api/schedules/Sales"],
    ["a SQLite file, by its path", sqlite, "/data/sales db.sqlite", "api/schedules/%2Fdata%2Fsales%20db.sqlite"],
    ["a name with reserved characters", { ...sqlServer, config: { databaseType: "MySQL", database: "a/b?c#d&e é" } }, "a/b?c#d&e é", "api/schedules/a%2Fb%3Fc%23d%26e%20%C3%A9"],
  ])("removes a schedule of %s after OK and reloads the schedules", async (_name, entry, name, endpoint) => {
    const removed = deferred<ApiResponse>();
    const reload = deferred<ApiResponse>();
    const { desk, questions } = setup({
      "GET api/schedules": [json([entry]), reload.promise],
      "GET api/backup/runs": json([]),
      [`DELETE ${endpoint}`]: removed.promise,
    });
    await elapse();
    fireEvent.click(screen.getByRole("button", { name: /^Remove Schedule / }));
    await elapse();
    expect(questions).toEqual([`Are you sure you want to remove the schedule for ${name}?`]);
    expect(requests(desk).at(-1)).toBe(`DELETE ${endpoint}`);
    expect(rowsOf(schedulesPanel())).toHaveLength(1);

    await act(async () => removed.resolve(json({ message: "Schedule removed" })));
    expect(within(schedulesPanel()).getByText("Loading schedules...")).toBeInTheDocument();
    await act(async () => reload.resolve(json([])));
    expect(within(schedulesPanel()).getByText("No active database backup schedules configured.")).toBeInTheDocument();
  });

  it.each<[string, Answer, string | null]>([
    ["a non-2xx answer does nothing", json({ message: "No schedule named Sales" }, 404), null],
    ["an unreachable service is only noted", unreachable, "Failed to delete schedule"],
  ])("keeps the schedules after a removal that did not go through: %s", async (_name, answer, consoleLine) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { desk, messages } = setup({ ...ROUTES_EMPTY, "GET api/schedules": json([sqlServer]), "DELETE api/schedules/Sales": answer });
    await elapse();
    fireEvent.click(screen.getByRole("button", { name: /^Remove Schedule / }));
    await elapse();
    expect(countOf(desk, "GET api/schedules")).toBe(1);
    expect(rowsOf(schedulesPanel())).toHaveLength(1);
    expect(messages).toEqual([]);
    if (consoleLine) expect(errors.mock.calls.map((c) => c[0])).toContain(consoleLine);
  });
});

describe("RunLogDetailDialog", () => {
  const finished = run({ id: "done1", databaseName: "Sales", databaseType: "SQL Server", type: "Scheduled", endTime: "2026-12-16T08:05:00.000Z" });

  it("shows a finished run's fields and loads its log once; Close and × close it", async () => {
    const { desk } = setup({
      "GET api/schedules": json([]),
      "GET api/backup/runs": json([finished]),
      "GET api/logs/done1": json({ logs: "line one\nline two" }),
    });
    await elapse();
    fireEvent.click(screen.getByRole("button", { name: /^View run details of / }));
    const dialog = screen.getByRole("dialog", { name: "Run Log Detail" });
    expect(within(dialog).getByTestId("run-log-box")).toHaveTextContent("Loading logs...");
    await elapse();
    expect(within(dialog).getByTestId("run-log-box").textContent).toBe("line one\nline two");
    expect(dialog).toHaveTextContent("Sales (SQL Server)");
    expect(dialog).toHaveTextContent("Scheduled");
    expect(dialog).toHaveTextContent(new Date(finished.startTime).toLocaleString());
    expect(dialog).toHaveTextContent(new Date(finished.endTime!).toLocaleString());
    expect(dialog).not.toHaveTextContent("% complete");

    await elapse(10_000);
    expect(countOf(desk, "GET api/logs/done1")).toBe(1);
    fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: /^View run details of / }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "×" }));
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });

  it.each<[string, Answer, string]>([
    ["a reply without logs", json({}), "No detailed logs found for this run."],
    ["an empty log", json({ logs: "" }), "No detailed logs found for this run."],
    ["a reply that is no object", json(["x"]), "No detailed logs found for this run."],
    ["a non-2xx status", json({ logs: "x" }, 500), "Failed to fetch detailed logs."],
    ["an unreachable service", unreachable, "Could not reach backend to fetch logs."],
  ])("reads %s as its own text", async (_name, answer, expected) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    setup({ "GET api/schedules": json([]), "GET api/backup/runs": json([run({ id: "x1" })]), "GET api/logs/x1": answer });
    await elapse();
    fireEvent.click(screen.getByRole("button", { name: /^View run details of / }));
    await elapse();
    expect(screen.getByTestId("run-log-box")).toHaveTextContent(expected);
  });

  it("reloads a running run's log every 2000 ms while open, also after it ended in the list, keeping the values of the moment it opened", async () => {
    const logAnswers = [json({ logs: "step 1" }), json({ logs: "step 2" }), json({ logs: "step 3" })];
    const { desk } = setup({
      "GET api/schedules": json([]),
      "GET api/backup/runs": [
        json([run({ id: "live", status: "Running", progress: 35, endTime: undefined })]),
        json([run({ id: "live", status: "Completed", progress: 100 })]),
      ],
      "GET api/logs/live": logAnswers,
    });
    await elapse();
    fireEvent.click(screen.getByRole("button", { name: /^View run details of / }));
    await elapse();
    const dialog = screen.getByRole("dialog", { name: "Run Log Detail" });
    expect(within(dialog).getByTestId("run-log-box")).toHaveTextContent("step 1");
    expect(dialog).toHaveTextContent("35% complete");
    expect(dialog).toHaveTextContent("N/A");

    await elapse(2000);
    // The list has reloaded and shows the run completed; the dialog keeps the moment it opened.
    expect(within(historyPanel()).getByTestId("run-status")).toHaveTextContent("Completed");
    expect(within(dialog).getByTestId("run-status")).toHaveTextContent("Running");
    expect(dialog).toHaveTextContent("35% complete");
    expect(within(dialog).getByTestId("run-log-box")).toHaveTextContent("step 2");
    await elapse(2000);
    expect(within(dialog).getByTestId("run-log-box")).toHaveTextContent("step 3");
    expect(countOf(desk, "GET api/logs/live")).toBe(3);

    fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
    await elapse(10_000);
    expect(countOf(desk, "GET api/logs/live")).toBe(3);
  });

  it("keeps the previous run's text until the new run's answer, and drops answers for a dialog no longer current", async () => {
    const first = deferred<ApiResponse>();
    const late = deferred<ApiResponse>();
    const second = deferred<ApiResponse>();
    setup({
      "GET api/schedules": json([]),
      "GET api/backup/runs": json([run({ id: "a1", databaseName: "A" }), run({ id: "b2", databaseName: "B" })]),
      "GET api/logs/a1": [first.promise, late.promise],
      "GET api/logs/b2": second.promise,
    });
    await elapse();
    const [rowA, rowB] = rowsOf(historyPanel()) as [HTMLElement, HTMLElement];
    fireEvent.click(within(rowA).getByRole("button", { name: /^View run details of / }));
    await act(async () => first.resolve(json({ logs: "log of A" })));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));

    // Opened again on A, closed before the answer: that answer must not reach B's dialog.
    fireEvent.click(within(rowA).getByRole("button", { name: /^View run details of / }));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    fireEvent.click(within(rowB).getByRole("button", { name: /^View run details of / }));
    const box = () => screen.getByTestId("run-log-box").textContent;
    expect(box()).toBe("log of A");
    await act(async () => late.resolve(json({ logs: "late log of A" })));
    expect(box()).toBe("log of A");
    await act(async () => second.resolve(json({ logs: "log of B" })));
    expect(box()).toBe("log of B");
  });
});
