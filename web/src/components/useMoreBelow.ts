import { useEffect, useState, type RefObject } from "react";

function overflowsBelow(el: HTMLElement | null): boolean {
  // A pixel of rounding is no content.
  return !!el && el.scrollHeight - el.scrollTop - el.clientHeight > 1;
}

/**
 * Whether a scrolling box holds more than it shows below its visible part:
 * followed through its scrolling and through changes of its size or content.
 */
export function useMoreBelow(box: RefObject<HTMLElement | null>): { moreBelow: boolean; onScroll: () => void } {
  const [moreBelow, setMoreBelow] = useState(false);

  useEffect(() => {
    const el = box.current;
    const measure = () => setMoreBelow(overflowsBelow(el));
    measure();
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    for (const child of Array.from(el.children)) observer.observe(child);
    return () => observer.disconnect();
  }, [box]);

  return { moreBelow, onScroll: () => setMoreBelow(overflowsBelow(box.current)) };
}
