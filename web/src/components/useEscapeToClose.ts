import { useEffect, useLayoutEffect, useRef } from "react";

// The dialogs that Escape may close, the latest opened last. Only the top one
// answers, so a dialog opened over another is closed first.
const openDialogs: { current: () => void }[] = [];

function onKeyDown(event: KeyboardEvent) {
  if (event.key !== "Escape" || event.defaultPrevented || event.isComposing) return;
  const top = openDialogs[openDialogs.length - 1];
  if (!top) return;
  event.preventDefault();
  top.current();
}

/**
 * Lets Escape do what the dialog's close button does, while `enabled` (a
 * dialog whose close button is not shown yet is not closed by the key either).
 */
export function useEscapeToClose(enabled: boolean, onClose: () => void) {
  const handler = useRef(onClose);
  useLayoutEffect(() => {
    handler.current = onClose;
  });

  useEffect(() => {
    if (!enabled) return;
    const entry = { current: () => handler.current() };
    openDialogs.push(entry);
    if (openDialogs.length === 1) window.addEventListener("keydown", onKeyDown);
    return () => {
      const at = openDialogs.indexOf(entry);
      if (at >= 0) openDialogs.splice(at, 1);
      if (openDialogs.length === 0) window.removeEventListener("keydown", onKeyDown);
    };
  }, [enabled]);
}
