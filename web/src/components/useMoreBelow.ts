import { useCallback, useEffect, useState, type RefObject } from "react";

/**
 * Whether a scrolling box holds more than it shows below its visible part:
 * followed through its scrolling and through changes of its size or content.
 */
export function useMoreBelow(box: RefObject<HTMLElement | null>): { moreBelow: boolean; onScroll: () => void } {
  const [moreBelow, setMoreBelow] = useState(false);
  const measure = useCallback(() => {
    const el = box.current;
    // A pixel of rounding is no content.
    setMoreBelow(!!el && el.scrollHeight - el.scrollTop - el.clientHeight > 1);
  }, [box]);

  useEffect(() => {
    const el = box.current;
    measure();
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    for (const child of Array.from(el.children)) observer.observe(child);
    return () => observer.disconnect();
  }, [box, measure]);

  return { moreBelow, onScroll: measure };
}
