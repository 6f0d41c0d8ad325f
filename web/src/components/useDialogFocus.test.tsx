import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useRef, useState, type ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { useDialogFocus } from "./useDialogFocus";

function Box({ label, children }: { label: string; children?: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box, true);
  return (
    <div ref={box} role="dialog" aria-label={label} tabIndex={-1}>
      {children}
    </div>
  );
}

/** A page with controls behind the overlay, a dialog with three controls, and a question it can open. */
function Page({ controls = true }: { controls?: boolean }) {
  const [open, setOpen] = useState(false);
  const [asking, setAsking] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>Open</button>
      <input aria-label="Behind" />
      {open && (
        <Box label="Dialog">
          {controls && (
            <>
              <input aria-label="Name" />
              <button disabled>Busy</button>
              <button onClick={() => setAsking(true)}>Ask</button>
              <button onClick={() => setOpen(false)}>Close</button>
            </>
          )}
        </Box>
      )}
      {asking && (
        <Box label="Question">
          <button onClick={() => setAsking(false)}>Cancel</button>
          <button onClick={() => setAsking(false)}>OK</button>
        </Box>
      )}
    </>
  );
}

const button = (name: string) => screen.getByRole("button", { name });
const field = (name: string) => screen.getByRole("textbox", { name });

describe("useDialogFocus", () => {
  it("takes the focus in, keeps Tab and Shift+Tab among its own controls, and gives it back to the opener", async () => {
    const user = userEvent.setup();
    render(<Page />);
    await user.tab();
    expect(button("Open")).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(field("Name")).toHaveFocus();

    const seen: string[] = [];
    for (let i = 0; i < 4; i++) {
      await user.tab();
      seen.push((document.activeElement as HTMLElement).getAttribute("aria-label") ?? document.activeElement!.textContent!);
    }
    expect(seen).toEqual(["Ask", "Close", "Name", "Ask"]);
    await user.tab({ shift: true });
    await user.tab({ shift: true });
    expect(button("Close")).toHaveFocus();

    await user.keyboard("{Enter}");
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(button("Open")).toHaveFocus();
  });

  it("brings back the focus that a click or a script moved behind the overlay", async () => {
    const user = userEvent.setup();
    render(<Page />);
    await user.click(button("Open"));
    field("Behind").focus();
    expect(field("Name")).toHaveFocus();
    // A click on nothing focusable leaves the focus nowhere; Tab then goes into the dialog, not behind it.
    (document.activeElement as HTMLElement).blur();
    await user.tab();
    expect(field("Name")).toHaveFocus();
  });

  it("holds the focus on a box with no control, so Tab goes nowhere behind it", async () => {
    const user = userEvent.setup();
    render(<Page controls={false} />);
    await user.click(button("Open"));
    const box = screen.getByRole("dialog", { name: "Dialog" });
    expect(box).toHaveFocus();
    await user.tab();
    expect(box).toHaveFocus();
    await user.tab({ shift: true });
    expect(box).toHaveFocus();
  });

  it("lets a question asked over a dialog hold the focus until it is answered, then returns it to the dialog", async () => {
    const user = userEvent.setup();
    render(<Page />);
    await user.click(button("Open"));
    await user.click(button("Ask"));
    expect(button("Cancel")).toHaveFocus();
    await user.tab();
    await user.tab();
    expect(button("Cancel")).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(button("Ask")).toHaveFocus();
    await user.tab();
    expect(button("Close")).toHaveFocus();
  });
});
