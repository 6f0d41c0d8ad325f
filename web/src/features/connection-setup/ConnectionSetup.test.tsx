import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { initialBackupConfig } from "../../lib/records";
import { PROFILES_KEY } from "../../lib/savedProfiles";
import { deferred, installFakeDesk, type FakeDesk } from "../../testing/fakeDesk";
import type { ApiRequestArgs, ApiResponse, BackupConfig, ConnectionDetails, StatusMessage } from "../../types/records";
import { saveCredentials, testConnection } from "./connectionActions";
import { ConnectionSetup } from "./ConnectionSetup";

type Route = ApiResponse | Promise<ApiResponse> | ((args: ApiRequestArgs) => ApiResponse | Promise<ApiResponse>);

/** The service: answers by "METHOD endpoint"; the profile list is empty unless a test says otherwise. */
function service(routes: Record<string, Route> = {}): FakeDesk {
  const all: Record<string, Route> = { "GET api/credentials": { status: 200, body: "[]" }, ...routes };
  return installFakeDesk().onApi((args) => {
    const route = all[`${args.method} ${args.endpoint}`];
    if (route === undefined) throw `no route for ${args.method} ${args.endpoint}`;
    return typeof route === "function" ? route(args) : route;
  });
}

const sealed = (text: string) => "desk-secret:v1:" + btoa(text);

interface HarnessProps {
  initial?: Partial<BackupConfig>;
  initialStatus?: StatusMessage | null;
  reports?: Partial<BackupConfig>[];
}

/**
 * Holds the configuration, the status line and the two flags the way the main
 * frame does, with its footer's connection buttons and a way to leave and
 * re-enter the step.
 */
function Harness({ initial = {}, initialStatus = null, reports }: HarnessProps) {
  const [config, setConfig] = useState<BackupConfig>({ ...initialBackupConfig(), ...initial });
  const [statusMsg, setStatusMsg] = useState<StatusMessage | null>(initialStatus);
  const [tested, setTested] = useState(false);
  const [busy, setBusy] = useState(false);
  const [shown, setShown] = useState(true);
  const state = { setBusy, setStatus: setStatusMsg, setTested };
  return (
    <>
      {shown && (
        <ConnectionSetup
          config={config}
          statusMsg={statusMsg}
          onChange={(changes) => {
            reports?.push(changes);
            setConfig((current) => ({ ...current, ...changes }));
            setStatusMsg(null);
            setTested(false);
          }}
        />
      )}
      <pre data-testid="config">{JSON.stringify(config)}</pre>
      <pre data-testid="tested">{tested ? "tested" : "untested"}</pre>
      <button disabled={busy} onClick={() => void testConnection(config, state)}>
        footer test
      </button>
      <button disabled={busy} onClick={() => void saveCredentials(config, state)}>
        footer save
      </button>
      <button onClick={() => setShown((s) => !s)}>toggle step</button>
    </>
  );
}

function show(props: HarnessProps = {}) {
  const user = userEvent.setup();
  const view = render(<Harness {...props} />);
  return { user, ...view };
}

const currentConfig = () => JSON.parse(screen.getByTestId("config").textContent ?? "{}") as BackupConfig;
const details = () => currentConfig().connectionDetails;
const form = () => within(screen.getByRole("region", { name: "Connection form" }));
const statusLine = () => screen.queryByRole("status");
const engine = (name: string) => screen.getByRole("button", { name });

/** Lets the screen's reads of storage and the service settle. */
const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
});

/** The bodies posted to an endpoint, parsed. */
function postedBodies(desk: FakeDesk, endpoint: string): unknown[] {
  return desk
    .callsOf("api_request")
    .filter((args) => args.method === "POST" && args.endpoint === endpoint)
    .map((args) => JSON.parse(String(args.body)));
}

describe("the list of kinds", () => {
  it("lists the ten kinds in order with their images and marks only the chosen one", async () => {
    service();
    show({ initial: { databaseType: "Oracle" } });
    await settle();
    const rows = screen.getAllByRole("button", { pressed: false }).concat(screen.getAllByRole("button", { pressed: true }));
    expect(rows).toHaveLength(10);
    const images = screen
      .getByRole("complementary")
      .querySelectorAll("img");
    expect([...images].map((img) => [img.getAttribute("alt"), img.getAttribute("src")])).toEqual([
      ["SQL Server", "/sqlserver.svg"],
      ["MySQL", "/mysql.svg"],
      ["PostgreSQL", "/postgresql.svg"],
      ["MongoDB", "/mongo.svg"],
      ["MariaDB", "/mariadb.svg"],
      ["Oracle", "/oracledb.svg"],
      ["SQLite", "/sqlite.svg"],
      ["Firebird", "/firebird.png"],
      ["IBM DB2", "/DB2.png"],
      ["Other / ODBC", "/odbcdb.svg"],
    ]);
    expect(engine("Oracle")).toHaveClass("modern-list-item", "selected");
    expect(engine("MySQL")).toHaveClass("modern-list-item");
    expect(engine("MySQL")).not.toHaveClass("selected");
    expect(screen.getByRole("heading", { name: "Oracle Configuration" })).toBeInTheDocument();
    expect(form().getByRole("img", { name: "Oracle" })).toHaveAttribute("src", "/oracledb.svg");
  });

  it("hides an image that fails to load and keeps the name beside it", async () => {
    service();
    show();
    await settle();
    fireEvent.error(within(engine("Firebird")).getByRole("img"));
    expect(within(engine("Firebird")).queryByRole("img")).not.toBeInTheDocument();
    expect(engine("Firebird")).toHaveTextContent("Firebird");
    expect(within(engine("MySQL")).getByRole("img")).toBeInTheDocument();
  });

  it("reports a kind with its details whole, and a field edit with the details alone", async () => {
    service();
    const reports: Partial<BackupConfig>[] = [];
    const { user } = show({ reports });
    await settle();
    await user.click(engine("SQLite"));
    await waitFor(() => expect(reports).toHaveLength(1));
    await user.type(form().getByLabelText("Database File Path"), "/d");
    expect(reports).toEqual([
      { databaseType: "SQLite", connectionDetails: {} },
      { connectionDetails: { filePath: "/" } },
      { connectionDetails: { filePath: "/d" } },
    ]);
    // Switching kinds leaves the rest of the configuration alone.
    expect(currentConfig()).toEqual({ ...initialBackupConfig(), databaseType: "SQLite", connectionDetails: { filePath: "/d" } });
  });
});

// [label, key it writes or null for a drop-down, placeholder or null, masked]
type Field = [string, keyof ConnectionDetails | null, string | null, boolean?];

const forms: [string, ConnectionDetails, Field[]][] = [
  ["SQL Server", {}, [
    ["Server Name / IP Address", "server", null],
    ["Username", "username", null],
    ["Password", "password", null, true],
    ["Database Name", "database", null],
  ]],
  ["Oracle", {}, [
    ["Server / Host", "host", "localhost"],
    ["Port", "port", "1521"],
    ["Connection Type", null, null],
    ["Service Name", "database", "orclpdb1"],
    ["Username", "username", null],
    ["Password", "password", null, true],
  ]],
  ["MongoDB", {}, [
    ["Server / Host", "host", "localhost"],
    ["Port", "port", "27017"],
    ["Authentication Database", "database", "admin"],
    ["Username", "username", null],
    ["Password", "password", null, true],
  ]],
  ["MongoDB", { useConnectionString: true }, [
    ["MongoDB Connection String (URI)", "connectionString", "mongodb+srv://"],
    ["Target Database Name", "database", "my_database"],
  ]],
  ["Firebird", {}, [
    ["Server / Host", "host", "localhost"],
    ["Port", "port", "3050"],
    ["Database File Path / Alias", "database", "C:\\path\\to\\database.fdb"],
    ["Username", "username", "SYSDBA"],
    ["Password", "password", "plumtrove", true],
  ]],
  ["IBM DB2", {}, [
    ["Server / Host", "host", "localhost"],
    ["Port", "port", "50000"],
    ["Database Name", "database", "SAMPLE"],
    ["Username", "username", null],
    ["Password", "password", null, true],
  ]],
  ...(["MySQL", "PostgreSQL", "MariaDB"] as const).map((kind): [string, ConnectionDetails, Field[]] => [kind, {}, [
    ["Server / Host", "host", null],
    ["Port", "port", null],
    ["Database Name", "database", null],
    ["Username", "username", null],
    ["Password", "password", null, true],
  ]]),
  ["PostgreSQL", { useConnectionString: true }, [["Raw Connection String", "connectionString", "Server="]]],
  ["Other / ODBC", {}, [["ODBC Connection String", "connectionString", "Driver="]]],
  ["SQLite", {}, [["Database File Path", "filePath", "C:\\path\\to\\database.sqlite"]]],
];

describe("the forms", () => {
  it.each(forms)("%s %j shows exactly its fields, and each writes its own key", async (kind, start, fields) => {
    service();
    const { user } = show({ initial: { databaseType: kind, connectionDetails: start } });
    await settle();
    const region = screen.getByRole("region", { name: "Connection form" });
    const controls = [...region.querySelectorAll<HTMLInputElement>("input:not([type=radio]):not([type=checkbox]), textarea, select")];
    expect(controls.map((c) => c.labels?.[0]?.textContent)).toEqual(fields.map(([label]) => label));

    const typed: ConnectionDetails = { ...start };
    for (const [label, key, placeholder, masked] of fields) {
      const control = form().getByLabelText(label);
      if (key === null) continue;
      expect(control).toHaveValue("");
      if (placeholder === null) expect(control).not.toHaveAttribute("placeholder");
      else expect(control.getAttribute("placeholder") ?? "").toSatisfy((p: string) => p.startsWith(placeholder));
      if (masked) expect(control).toHaveAttribute("type", "password");
      await user.type(control, `${key}:1`);
      (typed as Record<string, unknown>)[key] = `${key}:1`;
    }
    expect(details()).toEqual(typed);
  });

  it("keeps a typed text exactly, and an erased one as the empty text it is sent as", async () => {
    const desk = service({ "POST api/test-connection": { status: 200, body: "" } });
    const { user } = show();
    await settle();
    await user.type(form().getByLabelText("Server Name / IP Address"), " db01 ");
    await user.type(form().getByLabelText("Username"), "sa");
    await user.clear(form().getByLabelText("Username"));
    await user.click(screen.getByRole("button", { name: "footer test" }));
    await waitFor(() => expect(postedBodies(desk, "api/test-connection")).toHaveLength(1));
    expect(desk.callsOf("api_request").find((a) => a.endpoint === "api/test-connection")?.body).toBe(
      '{"databaseType":"SQL Server","username":"","server":" db01 "}',
    );
  });

  it("hides the login under Windows authentication yet keeps and sends it", async () => {
    const desk = service({ "POST api/test-connection": { status: 200, body: "" }, "POST api/credentials": { status: 200, body: "" } });
    const { user } = show();
    await settle();
    await user.type(form().getByLabelText("Username"), "sa");
    await user.type(form().getByLabelText("Password"), "pw");
    await user.click(form().getByLabelText("Use Windows Authentication"));
    expect(form().queryByLabelText("Username")).not.toBeInTheDocument();
    expect(form().queryByLabelText("Password")).not.toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "footer test" }));
    await waitFor(() => expect(screen.getByTestId("tested")).toHaveTextContent("tested"));
    await user.click(screen.getByRole("button", { name: "footer save" }));
    await waitFor(() => expect(postedBodies(desk, "api/credentials")).toHaveLength(1));
    const sent = { databaseType: "SQL Server", username: "sa", password: "pw", windowsAuth: true };
    expect(postedBodies(desk, "api/test-connection")).toEqual([sent]);
    expect(postedBodies(desk, "api/credentials")).toEqual([sent]);

    await user.click(form().getByLabelText("Use Windows Authentication"));
    expect(details().windowsAuth).toBe(false);
    expect(form().getByLabelText("Username")).toHaveValue("sa");
    expect(form().getByLabelText("Password")).toHaveValue("pw");
  });

  it.each([
    ["MongoDB", "Standard (Local)", "URI (Atlas / Online)", "MongoDB Connection String (URI)"],
    ["MariaDB", "Standard", "Raw Connection String (Advanced)", "Raw Connection String"],
  ])("%s keeps the values of both modes and sends both", async (kind, standard, other, stringLabel) => {
    const desk = service({ "POST api/test-connection": { status: 200, body: "" } });
    const reports: Partial<BackupConfig>[] = [];
    const { user } = show({ initial: { databaseType: kind }, reports });
    await settle();
    expect(form().getByRole("radio", { name: standard })).toBeChecked();
    // Picking the choice already checked writes nothing.
    await user.click(form().getByRole("radio", { name: standard }));
    expect(reports).toEqual([]);
    await user.type(form().getByLabelText("Server / Host"), "h");
    await user.click(form().getByRole("radio", { name: other }));
    expect(form().queryByLabelText("Server / Host")).not.toBeInTheDocument();
    await user.type(form().getByLabelText(stringLabel), "c");
    await user.click(form().getByRole("radio", { name: standard }));
    expect(form().getByLabelText("Server / Host")).toHaveValue("h");
    await user.click(screen.getByRole("button", { name: "footer test" }));
    await waitFor(() => expect(postedBodies(desk, "api/test-connection")).toHaveLength(1));
    expect(postedBodies(desk, "api/test-connection")).toEqual([
      { databaseType: kind, host: "h", useConnectionString: false, connectionString: "c" },
    ]);
  });

  it("relabels the Oracle name field for a SID, keeps its value, and never sends or saves the choice", async () => {
    const desk = service({ "POST api/test-connection": { status: 200, body: "" }, "POST api/credentials": { status: 200, body: "" } });
    const { user } = show({ initial: { databaseType: "Oracle" } });
    await settle();
    expect(form().getByLabelText("Connection Type")).toHaveDisplayValue("Service Name");
    await user.type(form().getByLabelText("Service Name"), "XE");
    await user.selectOptions(form().getByLabelText("Connection Type"), "SID");
    expect(details()).toEqual({ database: "XE", oracleType: "SID" });
    expect(form().queryByLabelText("Service Name")).not.toBeInTheDocument();
    expect(form().getByLabelText("SID")).toHaveValue("XE");
    expect(form().getByLabelText("SID")).toHaveAttribute("placeholder", "ORCL");

    await user.click(screen.getByRole("button", { name: "footer test" }));
    await waitFor(() => expect(postedBodies(desk, "api/test-connection")).toHaveLength(1));
    await user.click(screen.getByRole("button", { name: "footer save" }));
    await waitFor(() => expect(postedBodies(desk, "api/credentials")).toHaveLength(1));
    expect(postedBodies(desk, "api/test-connection")).toEqual([{ databaseType: "Oracle", database: "XE" }]);
    expect(localStorage.getItem(PROFILES_KEY)).not.toContain("oracleType");

    // Refilled from its profile, the form is back on "Service Name".
    await user.click(engine("Oracle"));
    await waitFor(() => expect(details()).toEqual({ database: "XE" }));
    expect(form().getByLabelText("Connection Type")).toHaveDisplayValue("Service Name");
    expect(form().getByLabelText("Service Name")).toHaveValue("XE");
  });
});

describe("the status line", () => {
  it.each([
    ["a pass with an empty body", { status: 204, body: "" }, "Connection successful!", "text-[#107c10]", "tested"],
    ["a failure with the service's message", { status: 500, body: '{"message":"Login failed for user"}' }, "Login failed for user", "text-[#d13438]", "untested"],
  ])("shows %s in its colour", async (_name, reply, text, colour, tested) => {
    service({ "POST api/test-connection": reply });
    const { user } = show();
    await settle();
    await user.click(screen.getByRole("button", { name: "footer test" }));
    expect(await screen.findByRole("status")).toHaveTextContent(text);
    expect(statusLine()).toHaveClass(colour);
    expect(screen.getByTestId("tested")).toHaveTextContent(tested);
  });

  it("shows the unreachable service's text, and any edit clears the line", async () => {
    installFakeDesk().onApi(() => Promise.reject("error sending request"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { user } = show();
    await settle();
    await user.click(screen.getByRole("button", { name: "footer test" }));
    expect(await screen.findByRole("status")).toHaveTextContent("Could not reach backend API. Is it running?");
    await user.type(form().getByLabelText("Database Name"), "x");
    expect(statusLine()).not.toBeInTheDocument();
  });

  it.each<[string, unknown, boolean]>([
    ["a list of names", ["sales", "hr"], true],
    ["an empty list", [], false],
    ["no array", "sales", false],
  ])("turns the MongoDB target into a drop-down only for %s", async (_name, databases, dropDown) => {
    service({ "POST api/test-connection": { status: 200, body: JSON.stringify({ message: "OK", databases }) } });
    const { user } = show({ initial: { databaseType: "MongoDB", connectionDetails: { useConnectionString: true } } });
    await settle();
    await user.click(screen.getByRole("button", { name: "footer test" }));
    await screen.findByRole("status");
    const target = form().getByLabelText("Target Database Name");
    if (!dropDown) {
      expect(target.tagName).toBe("INPUT");
      expect(form().getByText(/^Required\. Enter the exact name/)).toBeInTheDocument();
      return;
    }
    expect(within(target).getAllByRole("option").map((o) => [o.getAttribute("value"), o.textContent])).toEqual([
      ["", "-- Select a Database --"],
      ["sales", "sales"],
      ["hr", "hr"],
    ]);
    expect(form().getByText("Please select the database you want to backup.")).toBeInTheDocument();
    await user.selectOptions(target, "hr");
    // The pick is an edit: the line and "Next" go, and the text field holds the name.
    expect(statusLine()).not.toBeInTheDocument();
    expect(screen.getByTestId("tested")).toHaveTextContent("untested");
    expect(form().getByLabelText("Target Database Name").tagName).toBe("INPUT");
    expect(form().getByLabelText("Target Database Name")).toHaveValue("hr");
    expect(
      form().getByText("Required. Enter the exact name, or click 'Test Connection' below to auto-fetch."),
    ).toBeInTheDocument();
  });

  it.each<[string, (reply: ReturnType<typeof deferred<ApiResponse>>) => void]>([
    ["a pass", (reply) => reply.resolve({ status: 200, body: '{"message":"Connected"}' })],
    ["an unreachable service", (reply) => reply.reject("error sending request")],
  ])("drops the answer of a test when the form changed while it ran: %s", async (_name, answer) => {
    const reply = deferred<ApiResponse>();
    service({ "POST api/test-connection": reply.promise });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { user } = show();
    await settle();
    await user.type(form().getByLabelText("Server Name / IP Address"), "db01");
    await user.click(screen.getByRole("button", { name: "footer test" }));
    await user.type(form().getByLabelText("Server Name / IP Address"), "x");
    await act(async () => answer(reply));
    await settle();
    // "Next" must not be offered for values that were never tested.
    expect(statusLine()).not.toBeInTheDocument();
    expect(screen.getByTestId("tested")).toHaveTextContent("untested");
    expect(screen.getByRole("button", { name: "footer test" })).toBeEnabled();
  });

  it("gives way to a save's outcome after a passed test, which keeps the test passed", async () => {
    service({
      "POST api/test-connection": { status: 200, body: '{"databases":["sales"]}' },
      "POST api/credentials": { status: 200, body: '{"message":"Stored."}' },
    });
    const { user } = show({ initial: { databaseType: "MongoDB", connectionDetails: { useConnectionString: true } } });
    await settle();
    await user.click(screen.getByRole("button", { name: "footer test" }));
    await waitFor(() => expect(form().getByLabelText("Target Database Name").tagName).toBe("SELECT"));
    await user.click(screen.getByRole("button", { name: "footer save" }));
    await waitFor(() => expect(statusLine()).toHaveTextContent("Stored."));
    expect(form().getByLabelText("Target Database Name").tagName).toBe("INPUT");
    expect(screen.getByTestId("tested")).toHaveTextContent("tested");
  });
});

describe("saved profiles", () => {
  const stored = (list: unknown) => localStorage.setItem(PROFILES_KEY, JSON.stringify(list));
  const passed: StatusMessage = { type: "success", text: "Connection successful!" };

  it.each<[string, unknown, ConnectionDetails]>([
    ["reloads the saved profile over unsaved edits", [{ databaseType: "MySQL", host: "saved", port: "3307" }], { host: "saved", port: "3307" }],
    ["empties the form when the kind has no profile", [{ databaseType: "SQLite", filePath: "/a.db" }], {}],
  ])("a click on the chosen kind %s, clearing the status", async (_name, list, expected) => {
    service();
    stored(list);
    const { user } = show({ initial: { databaseType: "MySQL", connectionDetails: { host: "typed", database: "x" } }, initialStatus: passed });
    await settle();
    expect(statusLine()).toHaveTextContent("Connection successful!");
    await user.click(engine("MySQL"));
    await waitFor(() => expect(details()).toEqual(expected));
    expect(statusLine()).not.toBeInTheDocument();
  });

  it("saves an empty form as a profile of its kind alone, which a later click refills as an empty form", async () => {
    service({ "POST api/credentials": { status: 200, body: "" } });
    const { user } = show({ initial: { databaseType: "IBM DB2" } });
    await settle();
    await user.click(screen.getByRole("button", { name: "footer save" }));
    await waitFor(() => expect(statusLine()).toHaveTextContent("Credentials saved!"));
    expect(JSON.parse(localStorage.getItem(PROFILES_KEY) ?? "null")).toEqual([{ databaseType: "IBM DB2" }]);
    await user.type(form().getByLabelText("Port"), "50001");
    await user.click(engine("IBM DB2"));
    await waitFor(() => expect(details()).toEqual({}));
  });

  it("refills a profile stored with a clear-text password, then keeps that password protected", async () => {
    service();
    stored([{ databaseType: "PostgreSQL", host: "pg", password: "old-clear" }]);
    show({ initial: { databaseType: "PostgreSQL" } });
    await waitFor(() => expect(details()).toEqual({ host: "pg", password: "old-clear" }));
    expect(form().getByLabelText("Password")).toHaveValue("old-clear");
    await waitFor(() => expect(localStorage.getItem(PROFILES_KEY)).not.toContain("old-clear"));
  });

  it("refills a protected password in clear", async () => {
    service();
    stored([{ databaseType: "SQL Server", server: "db01", password: sealed("s3cret") }]);
    show();
    await waitFor(() => expect(details()).toEqual({ server: "db01", password: "s3cret" }));
  });

  describe("when the screen is shown", () => {
    const svcList = JSON.stringify([
      { databaseType: "MySQL", host: "svc-mysql" },
      { databaseType: "SQL Server", server: "svc-mssql" },
    ]);

    it.each<[string, unknown, ConnectionDetails, ApiResponse, ConnectionDetails]>([
      ["an empty form takes the local profile of its kind", [{ databaseType: "MySQL" }, { databaseType: "SQL Server", server: "local" }], {}, { status: 200, body: svcList }, { server: "local" }],
      ["a form that holds a key is never refilled", [{ databaseType: "SQL Server", server: "local" }], { database: "" }, { status: 200, body: svcList }, { database: "" }],
      ["local profiles of other kinds keep the service's list out", [{ databaseType: "SQLite", filePath: "/a.db" }], {}, { status: 200, body: svcList }, {}],
      ["no local profiles let the service's list fill the form", null, {}, { status: 200, body: svcList }, { server: "svc-mssql" }],
      ["an empty local list lets the service's list fill the form", [], {}, { status: 200, body: svcList }, { server: "svc-mssql" }],
      ["a refusal that still carries a list is used all the same", "{not json", {}, { status: 500, body: svcList }, { server: "svc-mssql" }],
      ["a reply that is no list changes nothing", null, {}, { status: 200, body: '{"databaseType":"SQL Server","server":"x"}' }, {}],
      ["an empty reply changes nothing", null, {}, { status: 200, body: "" }, {}],
    ])("%s", async (_name, local, start, reply, expected) => {
      const desk = service({ "GET api/credentials": reply });
      if (local !== null) localStorage.setItem(PROFILES_KEY, typeof local === "string" ? local : JSON.stringify(local));
      show({ initial: { connectionDetails: start } });
      await waitFor(() => expect(desk.callsOf("api_request")).toEqual([{ endpoint: "api/credentials", method: "GET", body: null }]));
      await settle();
      expect(details()).toEqual(expected);
    });

    it("logs a failed request for the service's list and shows nothing", async () => {
      installFakeDesk().onApi(() => Promise.reject("error sending request"));
      const errors = vi.spyOn(console, "error").mockImplementation(() => {});
      show();
      await waitFor(() =>
        expect(errors).toHaveBeenCalledWith("Could not load saved credentials:", expect.objectContaining({ message: "error sending request" })),
      );
      expect(statusLine()).not.toBeInTheDocument();
      expect(details()).toEqual({});
    });

    it("lets a click refill from the service's list when storage holds none", async () => {
      service({ "GET api/credentials": { status: 200, body: svcList } });
      const { user } = show();
      await waitFor(() => expect(details()).toEqual({ server: "svc-mssql" }));
      await user.click(engine("MySQL"));
      await waitFor(() => expect(details()).toEqual({ host: "svc-mysql" }));
      await user.click(engine("Oracle"));
      await waitFor(() => expect(currentConfig().databaseType).toBe("Oracle"));
      expect(details()).toEqual({});
    });

    it("drops the service's list when the operator has changed the form before it came", async () => {
      const reply = deferred<ApiResponse>();
      service({ "GET api/credentials": reply.promise });
      const { user } = show();
      await settle();
      await user.type(form().getByLabelText("Server Name / IP Address"), "mine");
      await act(async () => reply.resolve({ status: 200, body: svcList }));
      await settle();
      expect(details()).toEqual({ server: "mine" });
    });

    it("drops the service's list when the operator has chosen another kind before it came", async () => {
      const reply = deferred<ApiResponse>();
      service({ "GET api/credentials": reply.promise });
      const { user } = show();
      await settle();
      await user.click(engine("SQLite"));
      await waitFor(() => expect(currentConfig().databaseType).toBe("SQLite"));
      await act(async () => reply.resolve({ status: 200, body: svcList }));
      await settle();
      expect(currentConfig()).toMatchObject({ databaseType: "SQLite", connectionDetails: {} });
    });

    it("reports nothing once the step has been left", async () => {
      const reply = deferred<ApiResponse>();
      service({ "GET api/credentials": reply.promise });
      const reports: Partial<BackupConfig>[] = [];
      const { user } = show({ reports });
      await settle();
      await user.click(screen.getByRole("button", { name: "toggle step" }));
      await act(async () => reply.resolve({ status: 200, body: svcList }));
      await settle();
      expect(reports).toEqual([]);
    });

    it("is judged afresh on return: a form that holds keys keeps them and the last status", async () => {
      service({ "POST api/test-connection": { status: 200, body: "" } });
      stored([{ databaseType: "SQL Server", server: "saved" }]);
      const { user } = show();
      await waitFor(() => expect(details()).toEqual({ server: "saved" }));
      await user.type(form().getByLabelText("Database Name"), "db");
      await user.click(screen.getByRole("button", { name: "footer test" }));
      await screen.findByRole("status");
      await user.click(screen.getByRole("button", { name: "toggle step" }));
      await user.click(screen.getByRole("button", { name: "toggle step" }));
      await settle();
      expect(details()).toEqual({ server: "saved", database: "db" });
      expect(statusLine()).toHaveTextContent("Connection successful!");
      expect(screen.getByTestId("tested")).toHaveTextContent("tested");
    });
  });

  it("lets only the latest of two quick clicks report", async () => {
    const desk = service();
    stored([{ databaseType: "MySQL", host: "m", password: sealed("pw") }]);
    const { user } = show({ initial: { connectionDetails: { server: "x" } } });
    await settle();
    const slow = deferred<string>();
    let first = true;
    desk.on("plugin:secret|restore", () => {
      if (!first) return "pw";
      first = false;
      return slow.promise;
    });
    await user.click(engine("MySQL"));
    await user.click(engine("Oracle"));
    await waitFor(() => expect(currentConfig().databaseType).toBe("Oracle"));
    await act(async () => slow.resolve("pw"));
    await settle();
    expect(currentConfig()).toMatchObject({ databaseType: "Oracle", connectionDetails: {} });
  });
});

describe("ConnectionSetup: the SQLite file picker", () => {
  const sqliteAt = (filePath?: string): HarnessProps => ({
    initial: { databaseType: "SQLite", connectionDetails: filePath === undefined ? {} : { filePath } },
    initialStatus: { type: "success", text: "Connection successful!" },
  });

  it("opens the native file picker at the current file and fills the path with the chosen one", async () => {
    const desk = service().on("plugin:dialog|open", () => "/srv/data/shop.sqlite");
    const { user } = show(sqliteAt("/srv/old.db"));
    await settle();
    await user.click(form().getByRole("button", { name: "Browse..." }));

    await waitFor(() => expect(details()).toEqual({ filePath: "/srv/data/shop.sqlite" }));
    expect(desk.callsOf("plugin:dialog|open")).toEqual([
      {
        directory: false,
        multiple: false,
        title: "Select SQLite Database File",
        filters: [
          { name: "SQLite databases", extensions: ["sqlite", "sqlite3", "db", "db3"] },
          { name: "All files", extensions: ["*"] },
        ],
        defaultPath: "/srv/old.db",
      },
    ]);
    expect(form().getByLabelText<HTMLInputElement>("Database File Path").value).toBe("/srv/data/shop.sqlite");
    // A chosen file is an edit like a typed one: the last outcome goes.
    expect(statusLine()).toBeNull();
  });

  it.each<[string, () => unknown, unknown[][]]>([
    ["a cancelled picker", () => null, []],
    [
      "a picker that fails",
      () => {
        throw "no display";
      },
      [["Failed to pick a file:", "no display"]],
    ],
  ])("leaves the form as it was after %s", async (_name, answer, consoleLines) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const desk = service().on("plugin:dialog|open", answer);
    const reports: Partial<BackupConfig>[] = [];
    const { user } = show({ ...sqliteAt(), reports });
    await settle();
    await user.click(form().getByRole("button", { name: "Browse..." }));
    await settle();

    expect(desk.callsOf("plugin:dialog|open")[0]).not.toHaveProperty("defaultPath");
    expect(reports).toEqual([]);
    expect(statusLine()).toHaveTextContent("Connection successful!");
    expect(errors.mock.calls).toEqual(consoleLines);
  });

  it("drops a file chosen after the form has gone", async () => {
    const picked = deferred<string>();
    service().on("plugin:dialog|open", () => picked.promise);
    const reports: Partial<BackupConfig>[] = [];
    const { user } = show({ ...sqliteAt("/a.db"), reports });
    await settle();
    await user.click(form().getByRole("button", { name: "Browse..." }));
    await user.click(screen.getByRole("button", { name: "toggle step" }));
    await act(async () => picked.resolve("/b.db"));
    expect(reports).toEqual([]);
    expect(details()).toEqual({ filePath: "/a.db" });
  });
});
