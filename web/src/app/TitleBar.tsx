import type { MouseEvent, ReactNode } from "react";
import { CircleQuestionMark, Info, Menu, Minus, Square, X } from "lucide-react";
import { DRAG_REGION_ATTRIBUTE, windowCommands } from "../lib/desk";

const dragRegion = { [DRAG_REGION_ATTRIBUTE]: "true" };

interface TitleBarProps {
  menuOpen: boolean;
  onToggleMenu: () => void;
  onCloseMenu: () => void;
  onHelp: () => void;
  onAbout: () => void;
  /** The close button: asks first, the frame opens the exit question. */
  onRequestExit: () => void;
}

// A window operation that fails changes nothing and shows nothing.
function ignoreResult(operation: Promise<unknown>) {
  operation.catch(() => {});
}

/**
 * A press on a title-bar button must never reach the shell's drag script, or
 * the window would start moving under the pointer. Preventing the default also
 * keeps the buttons from taking the focus.
 */
function holdPress(event: MouseEvent) {
  event.stopPropagation();
  event.preventDefault();
}

function BarButton({
  label,
  onClick,
  className,
  tooltip = true,
  children,
}: {
  label: string;
  onClick: () => void;
  className: string;
  /** The native tooltip; off where it would lie over what the button has opened. */
  tooltip?: boolean;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      tabIndex={-1}
      aria-label={label}
      title={tooltip ? label : undefined}
      onMouseDown={holdPress}
      onClick={onClick}
      className={`flex h-full shrink-0 cursor-pointer items-center justify-center outline-none ${className}`}
    >
      {children}
    </button>
  );
}

export function TitleBar({ menuOpen, onToggleMenu, onCloseMenu, onHelp, onAbout, onRequestExit }: TitleBarProps) {
  // The shell's drag script answers the second press of a double press on a
  // drag region with its own toggle of maximise. The double click that follows
  // is toggled here only where the script did not act (the separator, say), so
  // one double click toggles once; the buttons take theirs as two clicks.
  const onDoubleClick = (event: MouseEvent<HTMLDivElement>) => {
    const target = event.target as Element;
    if (target.closest("button")) return;
    if (target.getAttribute(DRAG_REGION_ATTRIBUTE) === "true") return;
    ignoreResult(windowCommands.toggleMaximize());
  };

  return (
    <div
      {...dragRegion}
      onDoubleClick={onDoubleClick}
      className="flex h-9 shrink-0 select-none items-stretch rounded-t-[6px] border-b border-[#e5e5e5] bg-[#f3f3f3]"
    >
      <div {...dragRegion} className="flex min-w-0 flex-1 items-center gap-2 pl-4">
        <img {...dragRegion} src="icon.png" alt="Kestro Software" draggable={false} className="h-6 w-6" />
        <span {...dragRegion} className="truncate text-[15px] font-semibold text-[#1a1a1a]">
          KV Database Backup Vaultry
        </span>
      </div>

      <div className="relative h-full">
        {/* The tooltip would hang right where the open menu does, above it. */}
        <BarButton
          label="Menu"
          tooltip={!menuOpen}
          onClick={onToggleMenu}
          className="w-9 text-[#5c5c5c] hover:bg-[#e5e5e5]"
        >
          <Menu size={16} />
        </BarButton>
        {menuOpen && (
          <>
            {/* Any click outside the menu, on the menu button too, only closes it. */}
            <div data-testid="menu-backdrop" className="fixed inset-0 z-40" onMouseDown={holdPress} onClick={onCloseMenu} />
            <div
              role="menu"
              className="absolute right-0 top-full z-50 w-[160px] rounded-[6px] border border-[#d1d1d1] bg-white py-1 text-[12px] shadow-xl"
            >
              <button
                type="button"
                role="menuitem"
                onClick={onHelp}
                className="flex w-full cursor-pointer items-center gap-2 px-4 py-2 text-left text-[#5c5c5c] hover:bg-[#f5f5f5]"
              >
                <CircleQuestionMark size={14} />
                Help
              </button>
              <button
                type="button"
                role="menuitem"
                onClick={onAbout}
                className="flex w-full cursor-pointer items-center gap-2 px-4 py-2 text-left text-[#5c5c5c] hover:bg-[#f5f5f5]"
              >
                <Info size={14} />
                About
              </button>
            </div>
          </>
        )}
      </div>

      <div role="separator" aria-orientation="vertical" className="mx-1 h-4 w-px self-center bg-[#d1d1d1]" />

      <BarButton label="Minimize" onClick={() => ignoreResult(windowCommands.minimize())} className="w-12 hover:bg-[#e5e5e5]">
        <Minus size={14} />
      </BarButton>
      {/* No tooltip: maximised or restored, the window moves under the still pointer, and
          the page engine may show the tooltip it had last wherever the pointer now is. */}
      <BarButton
        label="Maximize"
        tooltip={false}
        onClick={() => ignoreResult(windowCommands.toggleMaximize())}
        className="w-12 hover:bg-[#e5e5e5]"
      >
        <Square size={12} />
      </BarButton>
      <BarButton
        label="Close Window"
        onClick={onRequestExit}
        className="w-12 rounded-tr-[6px] hover:bg-[#e81123] hover:text-white"
      >
        <X size={14} />
      </BarButton>
    </div>
  );
}
