import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { HelpGuideDialog } from "./HelpGuideDialog";

function openGuide() {
  const onClose = vi.fn();
  const view = render(<HelpGuideDialog isOpen onClose={onClose} />);
  const setOpen = (isOpen: boolean) => view.rerender(<HelpGuideDialog isOpen={isOpen} onClose={onClose} />);
  return { onClose, setOpen, user: userEvent.setup() };
}

const panel = () => screen.getByRole("tabpanel");
const panelHeading = () => within(panel()).getByRole("heading", { level: 3 }).textContent;

describe("HelpGuideDialog", () => {
  it("draws nothing while closed", () => {
    render(<HelpGuideDialog isOpen={false} onClose={() => {}} />);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });

  it("lists the six tabs in order and opens on the overview", () => {
    openGuide();
    const dialog = screen.getByRole("dialog", { name: "KV Database Backup Guide" });
    expect(within(dialog).getByRole("heading", { name: "KV Database Backup Guide" })).toBeInTheDocument();
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual([
      "Overview",
      "1. Control Center",
      "2. Connection",
      "3. Tables & Views",
      "4. Backup & Cloud",
      "Data Privacy & Storage",
    ]);
    expect(screen.getByRole("tab", { selected: true })).toHaveTextContent("Overview");
    expect(panelHeading()).toBe("Welcome to KV Database Backup Vaultry");
    expect(panel()).toHaveTextContent("The backup workflow is designed to be as simple as possible through 4 intuitive steps:");
  });

  it.each([
    ["1. Control Center", "Step 1: Backup Control Center", ["Active Schedules:", "Run Now", "STOP", "Run Log Details:"]],
    ["2. Connection", "Step 2: Database Connection", ['"Use Windows Authentication"', "`mongodb+srv://`", "`.sqlite`", "before 'Next'"]],
    ["3. Tables & Views", "Step 3: Scope Selection & Data Preview", ["Auto-Select All:", "`NULL`", "500 rows"]],
    [
      "4. Backup & Cloud",
      "Step 4: Backup Settings & Cloud",
      ["Configure exactly how the data is exported, secured, and delivered to its final destination.", "`C:\\Backups`", "`pg_dump`", "AES-256"],
    ],
    ["Data Privacy & Storage", "Data Privacy & Local Storage", ["No data is sent to KV servers.", "App Preferences: Your last selected destination folder.", "destroyed immediately", "`.zip`"]],
    ["Overview", "Welcome to KV Database Backup Vaultry", ["4. Backup & Cloud: Setup encryption, compression, scheduling, and S3/Drive endpoints."]],
  ])("shows the tab %s", async (label, heading, texts) => {
    const { user } = openGuide();
    await user.click(screen.getByRole("tab", { name: label }));
    expect(screen.getByRole("tab", { selected: true })).toHaveTextContent(label);
    expect(screen.getAllByRole("tab", { selected: false })).toHaveLength(5);
    expect(panelHeading()).toBe(heading);
    for (const text of texts) expect(panel()).toHaveTextContent(text);
  });

  it("closes with its X or Escape and reopens on the tab shown when it was closed", async () => {
    const { user, onClose, setOpen } = openGuide();
    await user.click(screen.getByRole("tab", { name: "4. Backup & Cloud" }));

    // The dimmed area does not close it, and no other key does.
    await user.click(screen.getByRole("dialog").parentElement as HTMLElement);
    await user.keyboard("{Enter}x");
    expect(onClose).not.toHaveBeenCalled();
    await user.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(1);

    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(2);
    setOpen(false);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    setOpen(true);
    expect(screen.getByRole("tab", { selected: true })).toHaveTextContent("4. Backup & Cloud");
    expect(panelHeading()).toBe("Step 4: Backup Settings & Cloud");
  });
});
