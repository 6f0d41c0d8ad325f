import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { installFakeDesk } from "../../testing/fakeDesk";
import { AboutDialog, CONTACT_EMAIL, WEBSITE_ADDRESS } from "./AboutDialog";

function openAbout() {
  const desk = installFakeDesk();
  desk.on("plugin:shell|open", () => null);
  const onClose = vi.fn();
  render(<AboutDialog isOpen onClose={onClose} />);
  return { desk, onClose, user: userEvent.setup(), dialog: screen.getByRole("dialog", { name: "About" }) };
}

describe("AboutDialog", () => {
  it("draws nothing while closed", () => {
    render(<AboutDialog isOpen={false} onClose={() => {}} />);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });

  it("shows the program's icon, title, version and description", () => {
    const { dialog } = openAbout();
    expect(within(dialog).getByRole("heading", { name: "About" })).toBeInTheDocument();
    expect(within(dialog).getByRole("img", { name: "Kestro" })).toHaveAttribute("src", "icon.png");
    expect(within(dialog).getByRole("heading", { name: "KV Database Backup Vaultry" })).toBeInTheDocument();
    expect(within(dialog).getByText("Version 3.2.2")).toBeInTheDocument();
    expect(
      within(dialog).getByText(
        "A powerful, native-like database backup and security vaultry designed to automate and protect your data.",
      ),
    ).toBeInTheDocument();
  });

  it.each([
    ["the website", "www.kestrosoftware.com", WEBSITE_ADDRESS],
    ["the contact address", CONTACT_EMAIL, "mailto:" + CONTACT_EMAIL],
  ])("opens %s through the shell", async (_name, shownText, path) => {
    const { desk, user, dialog } = openAbout();
    await user.click(within(dialog).getByRole("button", { name: shownText }));
    expect(desk.calls).toEqual([{ cmd: "plugin:shell|open", args: { path } }]);
  });

  it("leaves the dialog as it is when the address cannot be opened, with a line on the console", async () => {
    const { desk, user, dialog, onClose } = openAbout();
    desk.on("plugin:shell|open", () => {
      throw "Not allowed to open path";
    });
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await user.click(within(dialog).getByRole("button", { name: CONTACT_EMAIL }));
    await vi.waitFor(() => expect(log).toHaveBeenCalledTimes(1));
    expect(log.mock.lastCall).toEqual([expect.stringContaining("mailto:" + CONTACT_EMAIL), "Not allowed to open path"]);
    expect(screen.getByRole("dialog", { name: "About" })).toBeInTheDocument();
    expect(onClose).not.toHaveBeenCalled();
  });

  it("closes with its close button or Escape, not with a click on the dimmed area", async () => {
    const { user, dialog, onClose } = openAbout();
    await user.click(dialog.parentElement as HTMLElement);
    expect(onClose).not.toHaveBeenCalled();
    await user.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(1);
    await user.click(within(dialog).getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
