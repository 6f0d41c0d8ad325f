import { CircleAlert, CircleCheck, CircleX, RefreshCw, type LucideIcon } from "lucide-react";

const KNOWN: Record<string, { icon: LucideIcon; colour: string }> = {
  Running: { icon: RefreshCw, colour: "#0369a1" },
  Completed: { icon: CircleCheck, colour: "#15803d" },
  Failed: { icon: CircleX, colour: "#b91c1c" },
  Stopped: { icon: CircleAlert, colour: "#4b5563" },
};

/**
 * Sets a running badge's animations on the page's clock: every running badge then steps on the
 * same ticks as every other, whenever it came, and the page draws one frame for all of them.
 */
function onTheClock(badge: HTMLElement | null) {
  if (!badge || typeof badge.getAnimations !== "function") return;
  for (const animation of badge.getAnimations({ subtree: true })) animation.startTime = 0;
}

/** A run's status as a badge; a status the page does not know is shown as it came. */
export function RunStatusBadge({ status }: { status: string }) {
  const known = Object.hasOwn(KNOWN, status) ? KNOWN[status] : undefined;
  if (!known) {
    return (
      <span data-testid="run-status" className="text-[12px] font-medium text-[#5c5c5c]">
        {status}
      </span>
    );
  }
  const Icon = known.icon;
  const running = status === "Running";
  return (
    <span
      data-testid="run-status"
      ref={running ? onTheClock : undefined}
      className={`inline-flex items-center gap-1.5 text-[13px] font-semibold${running ? " run-pulse" : ""}`}
      style={{ color: known.colour }}
    >
      <Icon size={12} aria-hidden="true" className={running ? "run-spin" : undefined} /> {status}
    </span>
  );
}
