import { render } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { useEscapeToClose } from "./useEscapeToClose";

function Dialog({ enabled, onClose }: { enabled: boolean; onClose: () => void }) {
  useEscapeToClose(enabled, onClose);
  return null;
}

describe("useEscapeToClose", () => {
  it("closes only the dialog opened last, then the one under it, and nothing once none takes the key", async () => {
    const user = userEvent.setup();
    const lower = vi.fn();
    const upper = vi.fn();
    const view = render(
      <>
        <Dialog enabled onClose={lower} />
        <Dialog enabled onClose={upper} />
      </>,
    );
    await user.keyboard("{Escape}");
    expect([lower.mock.calls.length, upper.mock.calls.length]).toEqual([0, 1]);

    // The upper one goes (its owner cleared the flag); the key now reaches the lower one.
    view.rerender(
      <>
        <Dialog enabled onClose={lower} />
        <Dialog enabled={false} onClose={upper} />
      </>,
    );
    await user.keyboard("a{Enter}{Escape}");
    expect([lower.mock.calls.length, upper.mock.calls.length]).toEqual([1, 1]);

    view.rerender(
      <>
        <Dialog enabled={false} onClose={lower} />
        <Dialog enabled={false} onClose={upper} />
      </>,
    );
    await user.keyboard("{Escape}");
    expect([lower.mock.calls.length, upper.mock.calls.length]).toEqual([1, 1]);
  });
});
