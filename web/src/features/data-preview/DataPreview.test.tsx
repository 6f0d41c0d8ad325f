import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useCallback, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { initialBackupConfig } from "../../lib/records";
import { deferred, installFakeDesk, type FakeDesk } from "../../testing/fakeDesk";
import type { ApiResponse, BackupConfig } from "../../types/records";
import { DataPreview } from "./DataPreview";

type Answer = ApiResponse | Promise<ApiResponse>;
type AnswerSource = Answer | (() => Answer);

const answer = (source: AnswerSource | undefined, fallback: Answer): Answer =>
  source === undefined ? fallback : typeof source === "function" ? source() : source;

const ok = (value: unknown): ApiResponse => ({ status: 200, body: typeof value === "string" ? value : JSON.stringify(value) });

/** A preview reply with `count` rows {"id": 1..count}. */
function rowsReply(count: number, totalRows?: number): ApiResponse {
  const data = Array.from({ length: count }, (_, i) => ({ id: i + 1 }));
  return ok(totalRows === undefined ? { data } : { data, totalRows });
}

/** The backup service as the shell hands its answers on: the list, and a preview per table. */
function serve(desk: FakeDesk, tables: AnswerSource, previews: Record<string, AnswerSource> = {}) {
  desk.onApi((args) => {
    if (args.endpoint === "api/tables") return answer(tables, ok([]));
    if (args.endpoint === "api/table-data") {
      const name = (JSON.parse(args.body ?? "{}") as { tableName: string }).tableName;
      return answer(previews[name], rowsReply(3));
    }
    throw `unexpected request ${args.method} ${args.endpoint}`;
  });
}

const sqlite = (extra: Partial<BackupConfig> = {}): BackupConfig => ({
  ...initialBackupConfig(),
  databaseType: "SQLite",
  connectionDetails: { filePath: "/data/shop.db" },
  ...extra,
});

/** Holds the configuration and merges changes the way the main frame does. */
function Harness({ initial, shown, reports }: { initial: BackupConfig; shown: boolean; reports: unknown[] }) {
  const [config, setConfig] = useState(initial);
  const merge = useCallback(
    (changes: Partial<BackupConfig>) => {
      reports.push(changes);
      setConfig((current) => ({ ...current, ...changes }));
    },
    [reports],
  );
  return (
    <>
      {shown && <DataPreview config={config} onChange={merge} />}
      <button onClick={() => setConfig((c) => ({ ...c, destination: "/backups" }))}>change elsewhere</button>
      <output data-testid="config">{JSON.stringify(config)}</output>
    </>
  );
}

function renderScreen(initial: BackupConfig, desk: FakeDesk) {
  const reports: unknown[] = [];
  const user = userEvent.setup();
  const view = render(<Harness initial={initial} shown reports={reports} />);
  return {
    user,
    reports,
    desk,
    leave: () => view.rerender(<Harness initial={initial} shown={false} reports={reports} />),
    config: () => JSON.parse(screen.getByTestId("config").textContent ?? "{}") as BackupConfig,
  };
}

const tablePanel = () => screen.getByRole("region", { name: "Tables" });
const previewPanel = () => screen.getByRole("region", { name: "Preview" });
const masterBox = () => screen.queryByRole<HTMLInputElement>("checkbox", { name: "Select all tables" });
const rowBox = (name: string) => within(tablePanel()).getByRole("checkbox", { name });
const tableRow = (name: string) => within(tablePanel()).getByTitle(name);
const previewHeading = () => within(previewPanel()).getByRole("heading").textContent;
const bodyRows = () => within(previewPanel()).queryAllByRole("row").slice(1);
const firstCells = () => bodyRows().map((row) => within(row).getAllByRole("cell")[0]?.textContent);
const previewRequests = (desk: FakeDesk) =>
  desk.callsOf("api_request").filter((args) => args.endpoint === "api/table-data");
const pager = () => screen.queryByRole("contentinfo", { name: "Preview pages" });

describe("DataPreview: the table list and the selection", () => {
  it("selects the whole list on a first showing, previews the first table and sends the records exactly", async () => {
    const desk = installFakeDesk();
    const list = deferred<ApiResponse>();
    serve(desk, () => list.promise, { customers: rowsReply(2, 2) });
    const { reports, config } = renderScreen(sqlite(), desk);

    expect(screen.getByRole("heading", { level: 1, name: "Data Preview" })).toBeInTheDocument();
    expect(
      screen.getByText("Select tables for backup and preview their records from SQLite."),
    ).toBeInTheDocument();
    expect(within(tablePanel()).getByText("Loading...")).toBeInTheDocument();
    expect(masterBox()).toBeNull();

    await act(async () => list.resolve(ok(["customers", "orders", "items", "payments"])));

    expect(await screen.findByText("customers Preview")).toBeInTheDocument();
    expect(reports).toEqual([{ selectedTables: ["customers", "orders", "items", "payments"] }]);
    expect(config().selectedTables).toEqual(["customers", "orders", "items", "payments"]);
    expect(masterBox()).toBeChecked();
    for (const name of ["customers", "orders", "items", "payments"]) expect(rowBox(name)).toBeChecked();
    expect(tableRow("customers")).toHaveClass("modern-list-item", "selected");
    expect(tableRow("orders")).not.toHaveClass("selected");
    expect(firstCells()).toEqual(["1", "2"]);
    expect(desk.callsOf("api_request")).toEqual([
      { endpoint: "api/tables", method: "POST", body: '{"databaseType":"SQLite","filePath":"/data/shop.db"}' },
      {
        endpoint: "api/table-data",
        method: "POST",
        body: '{"config":{"databaseType":"SQLite","filePath":"/data/shop.db"},"tableName":"customers","page":1,"pageSize":500}',
      },
    ]);
  });

  it.each<[string, string[], boolean, string[]]>([
    ["an emptied selection stays empty", [], false, ["a", "b", "c"]],
    ["three names of another database count as all", ["x", "y", "z"], true, []],
  ])("keeps an existing selection: %s; the master checkbox then sets it", async (_name, held, masterTicked, afterMaster) => {
    const desk = installFakeDesk();
    serve(desk, ok(["a", "b", "c"]));
    const { user, reports, config } = renderScreen(sqlite({ selectedTables: held }), desk);

    expect(await screen.findByText("a Preview")).toBeInTheDocument();
    // The heading shows as soon as "a" is active; its preview request goes out
    // from an effect that may run after that paint. Its rows come only after it.
    await waitFor(() => expect(firstCells()).toEqual(["1", "2", "3"]));
    expect(reports).toEqual([]);
    expect(masterBox()!.checked).toBe(masterTicked);
    for (const name of ["a", "b", "c"]) expect(rowBox(name)).not.toBeChecked();
    expect(previewRequests(desk)).toHaveLength(1);

    await user.click(masterBox()!);
    expect(config().selectedTables).toEqual(afterMaster);
    expect(masterBox()!.checked).toBe(!masterTicked);
  });

  it("ticks and unticks rows at the end of the selection without touching the preview or its page", async () => {
    const desk = installFakeDesk();
    serve(desk, ok(["a", "b", "c", "d"]), { b: rowsReply(73, 73) });
    const { user, config } = renderScreen(sqlite(), desk);
    await screen.findByText("a Preview");

    await user.click(tableRow("b"));
    await screen.findByText("Page 1 of 2");
    await user.click(screen.getByRole("button", { name: "Next page" }));
    const requestsBefore = desk.calls.length;

    await user.click(rowBox("a"));
    expect(config().selectedTables).toEqual(["b", "c", "d"]);
    expect(masterBox()).not.toBeChecked();
    await user.click(rowBox("a"));
    expect(config().selectedTables).toEqual(["b", "c", "d", "a"]);
    await user.click(rowBox("c"));
    expect(config().selectedTables).toEqual(["b", "d", "a"]);

    expect(previewHeading()).toBe("b Preview");
    expect(tableRow("b")).toHaveClass("selected");
    expect(screen.getByText("Page 2 of 2")).toBeInTheDocument();
    expect(desk.calls.length).toBe(requestsBefore);
  });

  it("lets the keyboard alone tick a table and choose the one to preview", async () => {
    const desk = installFakeDesk();
    serve(desk, ok(["a", "b"]), { b: rowsReply(2, 2) });
    const { user, config } = renderScreen(sqlite(), desk);
    await screen.findByText("a Preview");
    // Select all, then each row's box and its preview button, in the order of the list.
    const stops: string[] = [];
    for (let i = 0; i < 5; i++) {
      await user.tab();
      stops.push(document.activeElement?.getAttribute("aria-label") ?? "");
    }
    expect(stops).toEqual(["Select all tables", "a", "Preview a", "b", "Preview b"]);
    await user.keyboard("{Enter}");
    await screen.findByText("b Preview");
    expect(tableRow("b")).toHaveClass("selected");
    await user.tab({ shift: true });
    await user.keyboard(" ");
    expect(config().selectedTables).toEqual(["a"]);
    expect(previewHeading()).toBe("b Preview");
  });

  it("returns to page 1 on a click on the active table's row, without asking again", async () => {
    const desk = installFakeDesk();
    serve(desk, ok(["a", "b"]), { a: rowsReply(200, 200) });
    const { user } = renderScreen(sqlite(), desk);
    await screen.findByText("Page 1 of 4");
    await user.click(screen.getByRole("button", { name: "Next page" }));
    await user.click(screen.getByRole("button", { name: "Next page" }));
    expect(screen.getByText("Page 3 of 4")).toBeInTheDocument();

    await user.click(tableRow("a"));
    expect(screen.getByText("Page 1 of 4")).toBeInTheDocument();
    expect(firstCells()[0]).toBe("1");
    expect(previewRequests(desk)).toHaveLength(1);
  });

  it.each<[string, ApiResponse]>([
    ["an empty array", ok("[]")],
    ["an empty body", { status: 200, body: "" }],
    ["an object", ok({ tables: ["a"] })],
    ["a body that is not JSON", ok("a,b")],
  ])("shows an empty list for %s and leaves the selection alone", async (_name, reply) => {
    const desk = installFakeDesk();
    serve(desk, reply);
    const { reports, config } = renderScreen(sqlite(), desk);

    expect(await within(tablePanel()).findByText("No tables found.")).toBeInTheDocument();
    expect(masterBox()).toBeNull();
    expect(previewHeading()).toBe("Data Preview");
    expect(within(previewPanel()).getByText("Select a table to preview data.")).toBeInTheDocument();
    expect(reports).toEqual([]);
    expect(config().selectedTables).toBeUndefined();
    expect(previewRequests(desk)).toHaveLength(0);
  });

  it.each<[string, AnswerSource, string]>([
    ["the service's message", { status: 501, body: '{"message":"Only SQLite databases are supported"}' }, "Only SQLite databases are supported"],
    ["an empty message", { status: 500, body: '{"message":""}' }, "Failed to fetch tables"],
    ["a message that is no text", { status: 500, body: '{"message":42}' }, "Failed to fetch tables"],
    ["no body", { status: 500, body: "" }, "Failed to fetch tables"],
    ["a body that is not JSON", { status: 400, body: "Bad Request" }, "Failed to fetch tables"],
    ["an unreachable service", () => Promise.reject("error sending request"), "Could not connect to backend API."],
  ])("shows a failed list with %s in red", async (_name, reply, text) => {
    const desk = installFakeDesk();
    serve(desk, reply);
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { reports } = renderScreen(sqlite({ selectedTables: ["kept"] }), desk);

    const alert = await within(tablePanel()).findByRole("alert");
    expect(alert).toHaveTextContent(text);
    expect(alert).toHaveClass("text-[#d13438]");
    expect(within(tablePanel()).queryByText("No tables found.")).toBeNull();
    expect(masterBox()).toBeNull();
    expect(within(previewPanel()).getByText("Select a table to preview data.")).toBeInTheDocument();
    expect(reports).toEqual([]);
    expect(previewRequests(desk)).toHaveLength(0);
  });
});

describe("DataPreview: paging the preview", () => {
  it.each<{
    name: string;
    reply: ApiResponse;
    nextClicks: number;
    footer: string;
    page: string;
    firstIds: string[] | "empty";
    prevDisabled: boolean;
    nextDisabled: boolean;
  }>([
    {
      name: "1,234 rows counted, 500 sent, first page",
      reply: rowsReply(500, 1234),
      nextClicks: 0,
      footer: "Previewing 1 to 50 of 500 top records",
      page: "Page 1 of 10",
      firstIds: ["1", "50"],
      prevDisabled: true,
      nextDisabled: false,
    },
    {
      name: "1,234 rows counted, 500 sent, last page",
      reply: rowsReply(500, 1234),
      nextClicks: 12,
      footer: "Previewing 451 to 500 of 500 top records",
      page: "Page 10 of 10",
      firstIds: ["451", "500"],
      prevDisabled: false,
      nextDisabled: true,
    },
    {
      name: "73 rows, second page",
      reply: rowsReply(73, 73),
      nextClicks: 1,
      footer: "Previewing 51 to 73 of 73 top records",
      page: "Page 2 of 2",
      firstIds: ["51", "73"],
      prevDisabled: false,
      nextDisabled: true,
    },
    {
      name: "20 rows without a count",
      reply: rowsReply(20),
      nextClicks: 0,
      footer: "Previewing 1 to 20 of 20 top records",
      page: "Page 1 of 1",
      firstIds: ["1", "20"],
      prevDisabled: true,
      nextDisabled: true,
    },
    {
      name: "20 rows counted as 0",
      reply: rowsReply(20, 0),
      nextClicks: 1,
      footer: "Previewing 1 to 20 of 20 top records",
      page: "Page 1 of 1",
      firstIds: ["1", "20"],
      prevDisabled: true,
      nextDisabled: true,
    },
    {
      name: "900 counted, 120 sent, a page past the rows",
      reply: rowsReply(120, 900),
      nextClicks: 3,
      footer: "Previewing 151 to 200 of 500 top records",
      page: "Page 4 of 10",
      firstIds: "empty",
      prevDisabled: false,
      nextDisabled: false,
    },
    {
      name: "900 counted, 120 sent, the last page with rows",
      reply: rowsReply(120, 900),
      nextClicks: 2,
      footer: "Previewing 101 to 150 of 500 top records",
      page: "Page 3 of 10",
      firstIds: ["101", "120"],
      prevDisabled: false,
      nextDisabled: false,
    },
    {
      name: "a count beyond 64-bit floating point precision",
      reply: ok('{"data":[{"id":1}],"totalRows":123456789012345678901}'),
      nextClicks: 0,
      footer: "Previewing 1 to 50 of 500 top records",
      page: "Page 1 of 10",
      firstIds: ["1", "1"],
      prevDisabled: true,
      nextDisabled: false,
    },
  ])("$name", async ({ reply, nextClicks, footer, page, firstIds, prevDisabled, nextDisabled }) => {
    const desk = installFakeDesk();
    serve(desk, ok(["t"]), { t: reply });
    const { user } = renderScreen(sqlite(), desk);
    await screen.findByText(/^Page 1 of/);
    for (let i = 0; i < nextClicks; i++) {
      const next = screen.getByRole("button", { name: "Next page" });
      if (!(next as HTMLButtonElement).disabled) await user.click(next);
    }

    expect(pager()).toHaveTextContent(footer);
    expect(within(pager()!).getByText(page)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Previous page" })).toHaveProperty("disabled", prevDisabled);
    expect(screen.getByRole("button", { name: "Next page" })).toHaveProperty("disabled", nextDisabled);
    if (firstIds === "empty") {
      expect(within(previewPanel()).queryByRole("table")).toBeNull();
      expect(within(previewPanel()).getByText("No preview data available for this table.")).toBeInTheDocument();
    } else {
      const ids = firstCells();
      expect(ids.length).toBeLessThanOrEqual(50);
      expect([ids[0], ids[ids.length - 1]]).toEqual(firstIds);
    }
    expect(previewRequests(desk)).toHaveLength(1);
  });

  it("goes back a page with the previous-page button", async () => {
    const desk = installFakeDesk();
    serve(desk, ok(["t"]), { t: rowsReply(120, 120) });
    const { user } = renderScreen(sqlite(), desk);
    await screen.findByText("Page 1 of 3");
    await user.click(screen.getByRole("button", { name: "Next page" }));
    await user.click(screen.getByRole("button", { name: "Next page" }));
    await user.click(screen.getByRole("button", { name: "Previous page" }));
    expect(screen.getByText("Page 2 of 3")).toBeInTheDocument();
    expect(firstCells()[0]).toBe("51");
  });

  it("holds no more than 500 rows when the service sends more", async () => {
    const desk = installFakeDesk();
    serve(desk, ok(["t"]), { t: rowsReply(520) });
    const { user } = renderScreen(sqlite(), desk);
    await screen.findByText("Page 1 of 10");
    for (let i = 0; i < 9; i++) await user.click(screen.getByRole("button", { name: "Next page" }));
    expect(pager()).toHaveTextContent("Previewing 451 to 500 of 500 top records");
    expect(firstCells().at(-1)).toBe("500");
  });
});

describe("DataPreview: previews that bring nothing", () => {
  it.each<[string, AnswerSource]>([
    ["a table without rows", ok({ data: [], totalRows: 0 })],
    ["a reply outside 2xx", { status: 500, body: '{"data":[{"id":1}],"totalRows":1}' }],
    ["a reply that is a list", ok([{ id: 1 }])],
    ["a body that is not JSON", ok("rows")],
    ["a data key that is no list", ok({ data: { id: 1 } })],
    ["an unreachable service", () => Promise.reject("error sending request")],
  ])("shows the empty message and no footer for %s, and asks again on a later choice", async (_name, reply) => {
    const desk = installFakeDesk();
    serve(desk, ok(["t", "u"]), { t: reply, u: rowsReply(3) });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { user, reports } = renderScreen(sqlite(), desk);

    expect(await within(previewPanel()).findByText("No preview data available for this table.")).toBeInTheDocument();
    expect(pager()).toBeNull();
    expect(masterBox()).toBeChecked();
    expect(reports).toHaveLength(1);

    await user.click(tableRow("u"));
    await screen.findByText("Page 1 of 1");
    await user.click(tableRow("t"));
    await within(previewPanel()).findByText("No preview data available for this table.");
    expect(previewRequests(desk).map((args) => JSON.parse(args.body as string).tableName)).toEqual(["t", "u", "t"]);
  });

  it("shows the loader while the active table's preview is under way", async () => {
    const desk = installFakeDesk();
    const rows = deferred<ApiResponse>();
    serve(desk, ok(["t"]), { t: () => rows.promise });
    renderScreen(sqlite(), desk);
    expect(await within(previewPanel()).findByText("Loading preview...")).toBeInTheDocument();
    expect(pager()).toBeNull();
    await act(async () => rows.resolve(rowsReply(5)));
    expect(firstCells()).toEqual(["1", "2", "3", "4", "5"]);
    expect(within(previewPanel()).queryByText("Loading preview...")).toBeNull();
  });
});

describe("DataPreview: the cells of the grid", () => {
  it("draws columns in the answer's order and each kind of value as it should look", async () => {
    const desk = installFakeDesk();
    const body =
      '{"data":[' +
      '{"name":"Ada","2024":1.50,"whole":2.0,"flag":false,"on":true,"note":null,' +
      '"tags":[1,"x y",true,null,[2,3],{"k":"v"}],"meta":{"z":1,"a":[2, "b"]},"big":9007199254740993},' +
      '{"name":"Bob"},' +
      "7" +
      '],"totalRows":3}';
    serve(desk, ok(["people"]), { people: ok(body) });
    renderScreen(sqlite(), desk);
    await screen.findByText("Page 1 of 1");

    const headers = within(previewPanel()).getAllByRole("columnheader");
    expect(headers.map((h) => h.textContent)).toEqual(["name", "2024", "whole", "flag", "on", "note", "tags", "meta", "big"]);
    expect(headers[0]).toHaveClass("uppercase");

    const [full, sparse, notAnObject] = bodyRows().map((row) => within(row).getAllByRole("cell"));
    expect(full!.map((cell) => cell.textContent)).toEqual([
      "Ada",
      "1.5",
      "2",
      "False",
      "True",
      "NULL",
      '1x ytruenull[2,3]{"k":"v"}',
      '{"z":1,"a":[2,"b"]}',
      "9007199254740993",
    ]);
    const tags = Array.from(full![6]!.firstElementChild!.children).map((tag) => tag.textContent);
    expect(tags).toEqual(["1", "x y", "true", "null", "[2,3]", '{"k":"v"}']);
    expect(within(full![7]!).getByTitle('{"z":1,"a":[2,"b"]}')).toHaveClass("font-mono", "truncate");
    expect(within(full![5]!).getByText("NULL")).toHaveClass("italic");

    expect(sparse!.map((cell) => cell.textContent)).toEqual(["Bob", ...Array(8).fill("NULL")]);
    expect(notAnObject!.map((cell) => cell.textContent)).toEqual(Array(9).fill("NULL"));
  });
});

describe("DataPreview: answers that are no longer wanted", () => {
  it.each<[string, ("b" | "c")[]]>([
    ["the newer first", ["c", "b"]],
    ["the older first", ["b", "c"]],
  ])("shows only the last chosen table's rows when answers come back %s", async (_name, order) => {
    const desk = installFakeDesk();
    const late = { b: deferred<ApiResponse>(), c: deferred<ApiResponse>() };
    serve(desk, ok(["a", "b", "c"]), {
      b: () => late.b.promise,
      c: () => late.c.promise,
      a: rowsReply(1),
    });
    const { user } = renderScreen(sqlite(), desk);
    await screen.findByText("Page 1 of 1");

    await user.click(tableRow("b"));
    await user.click(tableRow("c"));
    const replies = { b: rowsReply(40, 40), c: rowsReply(7, 7) };
    for (const name of order) {
      await act(async () => late[name].resolve(replies[name]));
      // B's answer changes nothing: before C's it leaves the loader, after it C's rows.
      if (name === "b" && order[0] === "b") expect(within(previewPanel()).getByText("Loading preview...")).toBeInTheDocument();
    }

    expect(previewHeading()).toBe("c Preview");
    expect(pager()).toHaveTextContent("Previewing 1 to 7 of 7 top records");
    expect(firstCells()).toHaveLength(7);
  });

  it("still makes the initial selection from a list that comes after the screen was left, keeping later changes", async () => {
    const desk = installFakeDesk();
    const list = deferred<ApiResponse>();
    serve(desk, () => list.promise);
    const errors = vi.spyOn(console, "error");
    const { user, leave, config } = renderScreen(sqlite(), desk);

    leave();
    await user.click(screen.getByRole("button", { name: "change elsewhere" }));
    await act(async () => list.resolve(ok(["a", "b"])));

    expect(config().selectedTables).toEqual(["a", "b"]);
    expect(config().destination).toBe("/backups");
    expect(previewRequests(desk)).toHaveLength(0);
    expect(errors).not.toHaveBeenCalled();
  });

  it("drops a preview that comes after the screen was left", async () => {
    const desk = installFakeDesk();
    const rows = deferred<ApiResponse>();
    serve(desk, ok(["a"]), { a: () => rows.promise });
    const errors = vi.spyOn(console, "error");
    const { leave, config } = renderScreen(sqlite(), desk);
    await screen.findByText("Loading preview...");

    leave();
    await act(async () => rows.resolve(rowsReply(3)));
    expect(screen.queryByRole("region", { name: "Preview" })).toBeNull();
    expect(config().selectedTables).toEqual(["a"]);
    expect(errors).not.toHaveBeenCalled();
  });
});
