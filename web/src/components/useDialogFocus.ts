import { useEffect, type RefObject } from "react";

const FOCUSABLE = [
  "a[href]",
  "button:not([disabled])",
  'input:not([disabled]):not([type="hidden"])',
  "select:not([disabled])",
  "textarea:not([disabled])",
  '[tabindex]:not([tabindex="-1"])',
].join(",");

// The open dialogs, the latest opened last: only the top one holds the focus,
// so a question asked over a dialog has it until it is answered.
const openBoxes: HTMLElement[] = [];

function controlsIn(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => !el.closest("[hidden]"));
}

function focusFirst(box: HTMLElement) {
  (controlsIn(box)[0] ?? box).focus();
}

/**
 * The usual pattern of a modal dialog for the keyboard, while `open`: the focus
 * moves into the dialog's box when it opens (its first control, or the box
 * itself while it has none, so it needs `tabIndex={-1}`); Tab and Shift+Tab go
 * round its controls and never reach what lies behind the overlay; and when it
 * closes, the focus goes back to what had it before, if that is still there.
 */
export function useDialogFocus(box: RefObject<HTMLElement | null>, open: boolean) {
  useEffect(() => {
    const el = box.current;
    if (!open || !el) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openBoxes.push(el);
    focusFirst(el);
    const onTop = () => openBoxes[openBoxes.length - 1] === el;

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Tab" || event.defaultPrevented || !onTop()) return;
      const controls = controlsIn(el);
      const first = controls[0];
      const last = controls[controls.length - 1];
      const active = document.activeElement;
      const inside = active instanceof Node && el.contains(active);
      if (first === undefined || last === undefined) {
        event.preventDefault();
        el.focus();
      } else if (event.shiftKey && (!inside || active === first || active === el)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (!inside || active === last)) {
        event.preventDefault();
        first.focus();
      }
    };
    // Whatever else takes the focus away (a click beside the box, a script) gives it back.
    const onFocusIn = (event: FocusEvent) => {
      if (onTop() && event.target instanceof Node && !el.contains(event.target)) focusFirst(el);
    };
    document.addEventListener("keydown", onKeyDown);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKeyDown);
      document.removeEventListener("focusin", onFocusIn);
      const at = openBoxes.indexOf(el);
      if (at >= 0) openBoxes.splice(at, 1);
      if (opener?.isConnected) opener.focus();
    };
  }, [box, open]);
}
