import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { deferred, installDragScript, installFakeDesk, type FakeDesk } from "../testing/fakeDesk";
import type { ApiResponse, BackupConfig, ScheduleType } from "../types/records";
import { MainFrame } from "./MainFrame";

// Stand-ins for the step screens that report changes the way the real ones do,
// so the frame's handling of those changes can be watched.
// Step 1 loads and polls the service on its own; the frame's tests watch only
// the frame's own commands.
vi.mock("../features/control-center/ControlCenter", () => ({
  ControlCenter: () => <h1>Backup Control Center</h1>,
}));

vi.mock("../features/connection-setup/ConnectionSetup", () => ({
  ConnectionSetup: ({ config, statusMsg, onChange }: {
    config: BackupConfig;
    statusMsg: { text: string } | null;
    onChange: (c: Partial<BackupConfig>) => void;
  }) => (
    <div>
      <h1>Connection screen</h1>
      {statusMsg && <p role="status">{statusMsg.text}</p>}
      <button onClick={() => onChange({ connectionDetails: { ...config.connectionDetails, server: "db01" } })}>
        type a field
      </button>
      <button onClick={() => onChange({ databaseType: "MySQL", connectionDetails: { host: "saved-host" } })}>
        refill from a profile
      </button>
    </div>
  ),
}));

vi.mock("../features/data-preview/DataPreview", () => ({
  DataPreview: ({ config, onChange }: { config: BackupConfig; onChange: (c: Partial<BackupConfig>) => void }) => (
    <div>
      <h1>Preview screen</h1>
      <button
        onClick={() => {
          // Two reports before the frame renders again: the second must not undo the first.
          onChange({ selectedTables: ["orders"] });
          onChange({ options: { ...config.options, exportFormat: "native" } });
        }}
      >
        report two changes
      </button>
    </div>
  ),
}));

vi.mock("../features/backup-settings/BackupSettings", () => ({
  BackupSettings: ({ config, onChange, onProblem }: {
    config: BackupConfig;
    onChange: (c: Partial<BackupConfig>) => void;
    onProblem: (reason: string | null) => void;
  }) => (
    <div>
      <button onClick={() => onProblem("The To Date 2025-12-01 is before the From Date 2025-12-17.")}>report a problem</button>
      <button onClick={() => onProblem(null)}>mend it</button>
      <h1>Settings screen</h1>
      <output data-testid="config">{JSON.stringify(config)}</output>
      {(["daily", "weekly", "monthly", "none"] as ScheduleType[]).map((type) => (
        <button key={type} onClick={() => onChange({ options: { ...config.options, schedule: { type, time: "02:00" } } })}>
          schedule {type}
        </button>
      ))}
    </div>
  ),
}));

function renderFrame(desk: FakeDesk = installFakeDesk()) {
  const user = userEvent.setup();
  render(<MainFrame />);
  return { desk, user };
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });

/** The frame on step 4, reached through the footer with a connection test that passes. */
async function renderOnStep4() {
  const frame = renderFrame();
  frame.desk.onApi(() => ({ status: 200, body: "{}" }));
  for (const name of ["New Backup", "Test Connection", "Next", "Next"]) await frame.user.click(button(name));
  return frame;
}
const footerButtons = () =>
  within(screen.getByRole("contentinfo"))
    .getAllByRole("button")
    .map((b) => b.textContent);

describe("MainFrame steps and footer", () => {
  it("moves through the steps only from the footer, each step offering its buttons", async () => {
    const { user, desk } = renderFrame();
    desk.onApi(() => ({ status: 200, body: '{"message":"ok"}' }));
    expect(screen.getByRole("heading", { name: "Backup Control Center" })).toBeInTheDocument();
    expect(footerButtons()).toEqual(["Logs", "New Backup"]);

    await user.click(button("New Backup"));
    expect(screen.getByRole("heading", { name: "Connection screen" })).toBeInTheDocument();
    expect(footerButtons()).toEqual(["Logs", "Save Credentials", "Back", "Test Connection"]);

    await user.click(button("Test Connection"));
    await user.click(button("Next"));
    expect(footerButtons()).toEqual(["Logs", "Back", "Next"]);

    await user.click(button("Next"));
    expect(screen.getByRole("heading", { name: "Settings screen" })).toBeInTheDocument();
    expect(footerButtons()).toEqual(["Logs", "Back", "Start Backup"]);

    // Going back keeps the passed test: step 2 offers "Next" at once.
    await user.click(button("Back"));
    await user.click(button("Back"));
    expect(footerButtons()).toEqual(["Logs", "Save Credentials", "Back", "Next"]);
    await user.click(button("Back"));
    expect(footerButtons()).toEqual(["Logs", "New Backup"]);
  });

  it.each([
    ["a typed field", "type a field"],
    ["a refill from a saved profile", "refill from a profile"],
  ])("clears the status line and takes Next away on %s", async (_name, change) => {
    const { user, desk } = renderFrame();
    desk.onApi(() => ({ status: 200, body: '{"message":"Connected","databases":["a"]}' }));
    await user.click(button("New Backup"));
    await user.click(button("Test Connection"));
    expect(screen.getByRole("status")).toHaveTextContent("Connected");
    expect(button("Next")).toBeEnabled();

    await user.click(button(change));
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Next" })).not.toBeInTheDocument();
    expect(button("Test Connection")).toBeEnabled();
  });

  it("disables both connection buttons while a profile is saved, the test reading Testing...", async () => {
    const { user, desk } = renderFrame();
    const answer = deferred<ApiResponse>();
    desk.onApi(() => answer.promise);
    await user.click(button("New Backup"));
    await user.click(button("Save Credentials"));

    expect(button("Save Credentials")).toBeDisabled();
    expect(button("Testing...")).toBeDisabled();
    expect(screen.queryByRole("button", { name: "Test Connection" })).not.toBeInTheDocument();

    await act(async () => answer.resolve({ status: 200, body: "" }));
    expect(button("Save Credentials")).toBeEnabled();
    expect(button("Test Connection")).toBeEnabled();
    expect(screen.getByRole("status")).toHaveTextContent("Credentials saved!");
  });

  it("keeps a failed or unreachable test on Test Connection with its error line", async () => {
    const { user, desk } = renderFrame();
    vi.spyOn(console, "error").mockImplementation(() => {});
    desk.on("api_request", () => Promise.reject("error sending request"));
    await user.click(button("New Backup"));
    await user.click(button("Test Connection"));
    expect(screen.getByRole("status")).toHaveTextContent("Could not reach backend API. Is it running?");
    expect(button("Test Connection")).toBeEnabled();
    expect(screen.queryByRole("button", { name: "Next" })).not.toBeInTheDocument();
  });

  it("merges every reported change into the configuration current when it arrives", async () => {
    const { user, desk } = renderFrame();
    desk.onApi(() => ({ status: 200, body: "{}" }));
    await user.click(button("New Backup"));
    await user.click(button("type a field"));
    await user.click(button("Test Connection"));
    await user.click(button("Next"));
    await user.click(button("report two changes"));
    await user.click(button("Next"));
    expect(JSON.parse(screen.getByTestId("config").textContent ?? "")).toEqual({
      databaseType: "SQL Server",
      connectionDetails: { server: "db01" },
      destination: "",
      options: { exportFormat: "native" },
      selectedTables: ["orders"],
    });
  });

  it.each([
    ["daily", "Save Schedule"],
    ["weekly", "Save Schedule"],
    ["monthly", "Save Schedule"],
    ["none", "Start Backup"],
  ])("labels the step-4 button after the schedule type %s", async (type, label) => {
    const { user } = await renderOnStep4();
    await user.click(button("schedule daily"));
    await user.click(button(`schedule ${type}`));
    expect(footerButtons().at(-1)).toBe(label);

    // Either way it opens the progress dialog and step 4 stays.
    await user.click(button(label));
    const dialog = screen.getByRole("dialog", { name: "Backup Progress" });
    await user.click(within(dialog).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Settings screen" })).toBeInTheDocument();
  });

  it("keeps step 4's button off, with the settings' reason beside it, while the settings say the backup cannot start", async () => {
    const { user } = await renderOnStep4();
    await user.click(button("report a problem"));
    const start = button("Start Backup");
    expect(start).toBeDisabled();
    expect(start).toHaveAccessibleDescription("The To Date 2025-12-01 is before the From Date 2025-12-17.");
    await user.click(start);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();

    // Another step shows no reason; back on step 4, the screen says again what holds.
    await user.click(button("Back"));
    expect(screen.queryByText(/The To Date/)).not.toBeInTheDocument();
    await user.click(button("Next"));
    await user.click(button("mend it"));
    expect(button("Start Backup")).toBeEnabled();
    await user.click(button("Start Backup"));
    expect(screen.getByRole("dialog", { name: "Backup Progress" })).toBeInTheDocument();
  });

  it("gives a dialog the focus while it is open, never the frame behind it, and gives it back to the button that opened it", async () => {
    const { user } = renderFrame();
    await user.click(button("Logs"));
    const dialog = screen.getByRole("dialog", { name: "Application Logs" });
    expect(dialog).toContainElement(document.activeElement as HTMLElement);
    for (let i = 0; i < 6; i++) {
      await user.tab();
      expect(dialog).toContainElement(document.activeElement as HTMLElement);
    }
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(button("Logs")).toHaveFocus();
  });

  it("opens the logs dialog from every step and closes it with its own button or Escape, not a click beside it", async () => {
    const { user } = renderFrame();
    await user.click(button("Logs"));
    const dialog = screen.getByRole("dialog", { name: "Application Logs" });
    await user.click(dialog.parentElement as HTMLElement);
    expect(dialog).toBeInTheDocument();
    await user.click(within(dialog).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();

    await user.click(button("Logs"));
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });
});

describe("TitleBar", () => {
  it.each([
    ["Minimize", "plugin:window|minimize"],
    ["Maximize", "plugin:window|toggle_maximize"],
  ])("%s calls %s on the page's own window", async (name, cmd) => {
    const { user, desk } = renderFrame();
    await user.click(button(name));
    expect(desk.commands()).toEqual([cmd]);
  });

  it("starts a move from a press on the title but never from a press on one of its buttons", () => {
    const desk = installFakeDesk();
    const removeDragScript = installDragScript(desk);
    try {
      renderFrame(desk);
      for (const name of ["Menu", "Minimize", "Maximize", "Close Window"]) {
        const target = button(name);
        fireEvent.mouseDown(target, { button: 0, detail: 1 });
        fireEvent.mouseDown(target.querySelector("svg") as Element, { button: 0, detail: 1 });
      }
      expect(desk.callsOf("plugin:window|start_dragging")).toHaveLength(0);

      fireEvent.mouseDown(screen.getByText("KV Database Backup Vaultry"), { button: 0, detail: 1 });
      fireEvent.mouseDown(screen.getByAltText("Kestro Software"), { button: 0, detail: 1 });
      expect(desk.callsOf("plugin:window|start_dragging")).toHaveLength(2);
    } finally {
      removeDragScript();
    }
  });

  it.each([
    ["the title, a drag region", () => screen.getByText("KV Database Backup Vaultry"), ["plugin:window|internal_toggle_maximize"]],
    ["the separator, not a drag region", () => screen.getByRole("separator"), ["plugin:window|toggle_maximize"]],
    ["the minimise button, which takes it as two clicks", () => button("Minimize"), ["plugin:window|minimize", "plugin:window|minimize"]],
  ])("toggles maximise once for one double click on %s", async (_name, target, expected) => {
    const desk = installFakeDesk();
    const removeDragScript = installDragScript(desk);
    try {
      const { user } = renderFrame(desk);
      await user.dblClick(target());
      expect(desk.commands().filter((c) => c !== "plugin:window|start_dragging")).toEqual(expected);
    } finally {
      removeDragScript();
    }
  });

  it("opens Help and About from the menu, each closing the menu", async () => {
    const { user } = renderFrame();
    await user.click(button("Menu"));
    await user.click(screen.getByRole("menuitem", { name: "Help" }));
    expect(screen.queryByRole("menu")).not.toBeInTheDocument();
    await user.click(within(screen.getByRole("dialog", { name: "KV Database Backup Guide" })).getByRole("button"));

    await user.click(button("Menu"));
    await user.click(screen.getByRole("menuitem", { name: "About" }));
    expect(screen.queryByRole("menu")).not.toBeInTheDocument();
    expect(screen.getByRole("dialog", { name: "About" })).toBeInTheDocument();
  });

  it("drops the menu button's tooltip while its menu is open, where the tooltip would lie over the menu", async () => {
    const { user } = renderFrame();
    expect(button("Menu")).toHaveAttribute("title", "Menu");
    await user.click(button("Menu"));
    expect(button("Menu")).not.toHaveAttribute("title");
    await user.click(screen.getByTestId("menu-backdrop"));
    expect(button("Menu")).toHaveAttribute("title", "Menu");
  });

  it("gives the maximise button no tooltip, which would be left where the pointer stands once the window has grown", async () => {
    const { user } = renderFrame();
    await user.click(button("Maximize"));
    expect(button("Maximize")).not.toHaveAttribute("title");
    expect(button("Minimize")).toHaveAttribute("title", "Minimize");
    expect(button("Close Window")).toHaveAttribute("title", "Close Window");
  });

  it("closes the open menu on a click outside it, the menu button included, and does nothing else", async () => {
    const { user, desk } = renderFrame();
    await user.click(button("Menu"));
    await user.click(screen.getByTestId("menu-backdrop"));
    expect(screen.queryByRole("menu")).not.toBeInTheDocument();

    await user.click(button("Menu"));
    await user.click(button("Menu"));
    expect(screen.queryByRole("menu")).not.toBeInTheDocument();
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(screen.queryByRole("alertdialog")).not.toBeInTheDocument();
    expect(desk.calls).toEqual([]);
  });

  it("shows nothing when a window operation fails", async () => {
    const desk = installFakeDesk();
    for (const op of ["minimize", "toggle_maximize", "close"]) {
      desk.on(`plugin:window|${op}`, () => Promise.reject(`Command plugin:window|${op} not allowed by ACL`));
    }
    const { user } = renderFrame(desk);
    await user.click(button("Minimize"));
    await user.click(button("Maximize"));
    await user.click(button("Close Window"));
    await user.click(button("Exit"));
    expect(desk.commands()).toEqual(["plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close"]);
    expect(screen.getByRole("alertdialog")).toHaveTextContent("Exit Application?");
  });
});

describe("ExitConfirmDialog", () => {
  it("asks the shell to close the window on Exit and is still open, on the same step, when the window comes back", async () => {
    const { user, desk } = renderFrame();
    await user.click(button("New Backup"));
    await user.click(button("type a field"));
    await user.click(button("Close Window"));

    const question = screen.getByRole("alertdialog", { name: "Exit Application?" });
    expect(question).toHaveTextContent(
      "Are you sure you want to close Backup Vaultry? Any unsaved backup progress will be lost.",
    );
    await user.click(within(question).getByRole("button", { name: "Exit" }));
    expect(desk.commands()).toEqual(["plugin:window|close"]);

    // The shell only hides the window: nothing in the page changes.
    expect(screen.getByRole("alertdialog", { name: "Exit Application?" })).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Connection screen" })).toBeInTheDocument();

    await user.click(within(question).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("alertdialog")).not.toBeInTheDocument();
    expect(footerButtons()).toEqual(["Logs", "Save Credentials", "Back", "Test Connection"]);

    // Escape answers as Cancel does, and asks the shell for nothing.
    await user.click(button("Close Window"));
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("alertdialog")).not.toBeInTheDocument();
    expect(desk.commands()).toEqual(["plugin:window|close"]);
  });
});
