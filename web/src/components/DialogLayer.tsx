import type { ReactNode } from "react";

interface DialogLayerProps {
  children: ReactNode;
  /** Opacity of the black that dims the window behind, 0 to 1. */
  dim?: number;
  /** Stacking order; the exit question lies above every other dialog. */
  zIndex?: number;
}

/**
 * The layer every dialog lies on: it covers the whole window, title bar
 * included, and centres the dialog's box. A click on the dimmed area does
 * nothing; the dialog's own buttons close it, and Escape where the dialog
 * takes it (`useEscapeToClose`).
 */
export function DialogLayer({ children, dim = 0.4, zIndex = 100 }: DialogLayerProps) {
  return (
    <div
      className="fixed inset-0 flex items-center justify-center p-4"
      style={{ backgroundColor: `rgba(0, 0, 0, ${dim})`, zIndex }}
    >
      {children}
    </div>
  );
}
