import { fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DESTINATION_KEY } from "../../lib/destination";
import { deferred } from "../../testing/fakeDesk";
import type { ApiRequestArgs, ApiResponse, CloudProvider } from "../../types/records";
import { FALLBACK_DESTINATION } from "./BackupSettings";
import { DESKTOP, flush, renderSettings, settingsDesk } from "./renderSettings.testing";

beforeEach(() => {
  // Advancing with real time lets the testing library's own zero-delay waits run.
  vi.useFakeTimers({ shouldAdvanceTime: true });
});
afterEach(() => {
  vi.useRealTimers();
});

const folderField = () => screen.getByRole("textbox", { name: "Destination folder" });
const providerSelect = () => screen.getByRole("combobox", { name: "Select Cloud Provider" });
const button = (name: string | RegExp) => screen.getByRole("button", { name });

describe("destination folder", () => {
  it("fills an empty destination with the desktop's backup folder on a first run, remembers it and writes no option", async () => {
    const s = renderSettings();
    await flush();

    expect(s.config().destination).toBe(`${DESKTOP}/Kestro Backups`);
    expect(folderField()).toHaveValue(`${DESKTOP}/Kestro Backups`);
    expect(localStorage.getItem(DESTINATION_KEY)).toBe(`${DESKTOP}/Kestro Backups`);
    expect(s.desk.callsOf("plugin:path|resolve_directory")).toEqual([{ directory: "desktop" }]);
    expect(s.desk.callsOf("plugin:path|join")).toEqual([{ paths: [DESKTOP, "Kestro Backups"] }]);
    expect(s.options()).toEqual({});
    expect(screen.getByRole("radio", { name: "Local Storage" })).toBeChecked();
  });

  it("takes the remembered folder at once, without asking the shell", async () => {
    localStorage.setItem(DESTINATION_KEY, "/mnt/nas/backups");
    const s = renderSettings();
    await flush();
    expect(s.config().destination).toBe("/mnt/nas/backups");
    expect(s.desk.commands()).toEqual([]);
  });

  it.each([
    ["the desktop folder", "plugin:path|resolve_directory"],
    ["the join", "plugin:path|join"],
  ])("falls back to the fixed folder when %s fails", async (_what, failing) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const desk = settingsDesk().on(failing, () => {
      throw "no such folder";
    });
    const s = renderSettings({}, desk);
    await flush();
    expect(s.config().destination).toBe(FALLBACK_DESTINATION);
    expect(localStorage.getItem(DESTINATION_KEY)).toBe(FALLBACK_DESTINATION);
    expect(error).toHaveBeenCalledWith("Failed to get desktop directory", "no such folder");
  });

  it("does not let a late desktop answer overwrite a folder typed meanwhile", async () => {
    const desktop = deferred<string>();
    const s = renderSettings({}, settingsDesk().on("plugin:path|resolve_directory", () => desktop.promise));
    await flush();
    fireEvent.change(folderField(), { target: { value: "/data/typed" } });
    desktop.resolve(DESKTOP);
    await flush();
    expect(s.config().destination).toBe("/data/typed");
  });

  it("can be emptied and typed over while it has the focus, and takes the last folder when left empty", async () => {
    const s = renderSettings({ destination: "/srv/backups/old" });
    await flush();
    await s.user.tripleClick(folderField());
    await s.user.keyboard("{Backspace}");
    await flush();
    expect(folderField()).toHaveValue("");
    await s.user.keyboard("/mnt/new");
    await flush();
    expect(folderField()).toHaveValue("/mnt/new");
    expect(s.config().destination).toBe("/mnt/new");
    expect(localStorage.getItem(DESTINATION_KEY)).toBe("/mnt/new");

    await s.user.clear(folderField());
    await s.user.tab();
    await flush();
    expect(folderField()).toHaveValue("/mnt/new");
    expect(s.changes.every((c) => !("options" in c))).toBe(true);
  });

  it("left empty on a first run, takes the desktop's backup folder", async () => {
    const s = renderSettings({}, settingsDesk().on("plugin:path|resolve_directory", () => new Promise(() => {})));
    await flush();
    expect(folderField()).toHaveValue("");
    s.desk.on("plugin:path|resolve_directory", () => DESKTOP);
    await s.user.click(folderField());
    await s.user.tab();
    await flush();
    expect(s.config().destination).toBe(`${DESKTOP}/Kestro Backups`);
  });

  it("keeps the typed folder while a remote store is chosen", async () => {
    const s = renderSettings({ destination: "/srv/backups" });
    await s.user.click(screen.getByRole("radio", { name: "Cloud Storage" }));
    expect(screen.queryByRole("textbox", { name: "Destination folder" })).not.toBeInTheDocument();
    expect(s.config().destination).toBe("/srv/backups");
  });
});

describe("folder picker", () => {
  it("opens at the current folder and takes the folder picked", async () => {
    const s = renderSettings({ destination: "/srv/backups" }, settingsDesk().on("plugin:dialog|open", () => "/srv/picked"));
    await s.user.click(button("Browse Folder"));
    await flush();
    expect(s.desk.callsOf("plugin:dialog|open")).toEqual([
      { directory: true, multiple: false, title: "Select Backup Destination Folder", defaultPath: "/srv/backups" },
    ]);
    expect(s.config().destination).toBe("/srv/picked");
    expect(localStorage.getItem(DESTINATION_KEY)).toBe("/srv/picked");
  });

  it("opens at C:\\ while the destination is still empty", async () => {
    const desk = settingsDesk()
      .on("plugin:path|resolve_directory", () => new Promise(() => {}))
      .on("plugin:dialog|open", () => null);
    const s = renderSettings({}, desk);
    await s.user.click(button("Browse Folder"));
    expect(s.desk.callsOf("plugin:dialog|open")[0]).toMatchObject({ defaultPath: "C:\\" });
  });

  it("lets a folder picked after the screen was left change nothing", async () => {
    const picked = deferred<string>();
    const s = renderSettings({ destination: "/srv/backups" }, settingsDesk().on("plugin:dialog|open", () => picked.promise));
    await s.user.click(button("Browse Folder"));
    s.leave();
    picked.resolve("/srv/late");
    await flush();
    expect(s.config().destination).toBe("/srv/backups");
    expect(localStorage.getItem(DESTINATION_KEY)).toBe("/srv/backups");
  });

  it.each<[string, () => unknown]>([
    ["cancelled", () => null],
    ["answered with an empty path", () => ""],
    [
      "failing",
      () => {
        throw "portal unavailable";
      },
    ],
  ])("changes nothing when %s", async (what, answer) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const s = renderSettings({ destination: "/srv/backups" }, settingsDesk().on("plugin:dialog|open", answer));
    await s.user.click(button("Browse Folder"));
    await flush();
    expect(s.config().destination).toBe("/srv/backups");
    if (what === "failing") expect(error).toHaveBeenCalledWith("Failed to pick a folder:", "portal unavailable");
  });
});

describe("remote store choice and credentials", () => {
  it("writes only the destination type for Cloud Storage and shows FTP while no provider is chosen", async () => {
    const s = renderSettings({ destination: "/srv" });
    await s.user.click(screen.getByRole("radio", { name: "Local Storage" }));
    expect(s.options()).toEqual({});

    await s.user.click(screen.getByRole("radio", { name: "Cloud Storage" }));
    expect(s.options()).toEqual({ destinationType: "cloud" });
    expect(providerSelect()).toHaveValue("ftp");
    expect(within(providerSelect()).getAllByRole("option").map((o) => o.textContent)).toEqual([
      "FTP",
      "SFTP",
      "Amazon S3",
      "OneDrive",
      "Google Drive",
      "Mega",
    ]);
  });

  it.each<[CloudProvider, string[], string]>([
    ["ftp", ["Server / Host", "Port", "Username", "Password", "Remote Path (Optional)"], "FTP Server:"],
    ["sftp", ["Server / Host", "Port", "Username", "Password", "Remote Path (Optional)"], "SFTP (Secure FTP):"],
    ["s3", ["Access Key ID", "Secret Access Key", "Bucket Name", "Region", "Custom Endpoint URL (Optional)"], "S3 Compatible Providers:"],
    ["mega", ["Mega Account Email", "Password", "Target Folder"], "Mega:"],
    ["onedrive", [], "Microsoft OneDrive:"],
    ["gdrive", [], "Google Drive:"],
  ])("shows the fields of %s", (provider, labels, infoTitle) => {
    renderSettings({ destination: "/srv", options: { destinationType: "cloud", cloudProvider: provider } });
    const panel = screen.getByText(infoTitle).closest("aside")!.previousElementSibling as HTMLElement;
    expect(within(panel).queryAllByText((_, el) => el?.tagName === "LABEL").map((l) => l.textContent)).toEqual(labels);
    const signsIn = labels.length === 0;
    expect(screen.queryByRole("button", { name: "Connect" }) !== null).toBe(!signsIn);
  });

  it.each<[CloudProvider, string]>([
    ["ftp", "21"],
    ["sftp", "22"],
  ])("suggests port %s's default without writing it", (provider, port) => {
    const s = renderSettings({ destination: "/srv", options: { destinationType: "cloud", cloudProvider: provider } });
    expect(screen.getByLabelText("Port")).toHaveAttribute("placeholder", port);
    expect(s.options().cloudCredentials).toBeUndefined();
  });

  it("keeps one credential record across providers, with shared fields and the text as typed", async () => {
    const s = renderSettings({ destination: "/srv", options: { destinationType: "cloud" } });
    await s.user.type(screen.getByLabelText("Server / Host"), "files.internal");
    await s.user.type(screen.getByLabelText("Port"), "2121");
    await s.user.type(screen.getByLabelText("Password"), "s3cret");
    await s.user.type(screen.getByLabelText("Remote Path (Optional)"), "/nightly");

    await s.user.selectOptions(providerSelect(), "s3");
    expect(screen.getByLabelText("Custom Endpoint URL (Optional)")).toHaveValue("files.internal");
    await s.user.type(screen.getByLabelText("Bucket Name"), "db-archive");

    await s.user.selectOptions(providerSelect(), "mega");
    expect(screen.getByLabelText("Password")).toHaveValue("s3cret");
    expect(screen.getByLabelText("Target Folder")).toHaveValue("/nightly");
    await s.user.clear(screen.getByLabelText("Target Folder"));

    expect(JSON.stringify(s.options())).toBe(
      '{"destinationType":"cloud","cloudCredentials":{"host":"files.internal","port":"2121","password":"s3cret","path":"","bucket":"db-archive"},"cloudProvider":"mega"}',
    );
    // Some fifty keystrokes, each a render of the whole screen: more than the default 5 s on a busy machine.
  }, 20_000);
});

describe("Connect test", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  function connectDesk(answer: (args: ApiRequestArgs) => ApiResponse | Promise<ApiResponse>) {
    return settingsDesk().onApi(answer);
  }

  it("sends the options as they stand, shows the busy button, then the outcome for 3 s", async () => {
    const reply = deferred<ApiResponse>();
    const s = renderSettings({ destination: "/srv" }, connectDesk(() => reply.promise));
    fireEvent.click(screen.getByRole("radio", { name: "Cloud Storage" }));
    fireEvent.click(button("Connect"));

    expect(s.desk.callsOf("api_request")).toEqual([
      { endpoint: "api/test-cloud-connection", method: "POST", body: '{"destinationType":"cloud"}' },
    ]);
    expect(button("Connecting...")).toBeDisabled();

    reply.resolve({ status: 200, body: "" });
    await flush();
    expect(button("Connect")).toBeEnabled();
    expect(screen.getByRole("status")).toHaveTextContent("Connection Successful");
    await flush(2999);
    expect(screen.getByRole("status")).toHaveTextContent("Connection Successful");
    await flush(1);
    expect(screen.getByRole("status")).toHaveTextContent("");
    expect(s.options()).toEqual({ destinationType: "cloud" });
  });

  it.each<[string, () => ApiResponse, unknown[]]>([
    ["a refusal with the service's message", () => ({ status: 502, body: '{"message":"530 Login incorrect"}' }), ["Connection failed:", "530 Login incorrect"]],
    ["a refusal without a readable body", () => ({ status: 501, body: "not json" }), ["Connection failed:", undefined]],
    [
      "an unreachable service",
      () => {
        throw "error sending request";
      },
      ["Connection error:", expect.objectContaining({ message: "error sending request" })],
    ],
  ])("shows Connection Failed for %s and logs the detail", async (_case, answer, logged) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const s = renderSettings({ destination: "/srv", options: { destinationType: "cloud" } }, connectDesk(answer));
    fireEvent.click(button("Connect"));
    await flush();
    expect(screen.getByRole("status")).toHaveTextContent("Connection Failed");
    expect(error).toHaveBeenCalledWith(...logged);
    expect(s.options()).toEqual({ destinationType: "cloud" });
  });

  it("clears an earlier outcome at once when clicked again", async () => {
    const second = deferred<ApiResponse>();
    let calls = 0;
    renderSettings(
      { destination: "/srv", options: { destinationType: "cloud" } },
      connectDesk(() => (++calls === 1 ? { status: 200, body: "{}" } : second.promise)),
    );
    fireEvent.click(button("Connect"));
    await flush();
    expect(screen.getByRole("status")).toHaveTextContent("Connection Successful");
    fireEvent.click(button("Connect"));
    expect(screen.getByRole("status")).toHaveTextContent("");
    expect(button("Connecting...")).toBeDisabled();
  });
});
