import type { ReactNode } from "react";
import { compactJson, JsonRecord, numberText, type JsonValue } from "./previewJson";

function tagText(element: JsonValue): string {
  if (element === null) return "null";
  if (typeof element === "string") return element;
  if (typeof element === "boolean") return element ? "true" : "false";
  if (typeof element === "number" || typeof element === "bigint") return numberText(element);
  // A nested list or object has no plainer form than its JSON text.
  return compactJson(element);
}

/** What one cell of the preview grid shows; `undefined` is a key the row lacks. */
export function formatCell(value: JsonValue | undefined): ReactNode {
  if (value === undefined || value === null) {
    return <span className="text-[11px] text-[#a0a0a0] italic">NULL</span>;
  }
  if (Array.isArray(value)) {
    // As wide as the tags on one line up to a limit, so a squeezed grid wraps
    // a long list instead of stacking every tag on a line of its own.
    return (
      <span className="flex w-max max-w-[240px] flex-wrap gap-1">
        {value.map((element, i) => (
          <span key={i} className="rounded-[3px] bg-[#e8f1fa] px-1.5 py-px text-[10px] font-semibold text-[#005fb8]">
            {tagText(element)}
          </span>
        ))}
      </span>
    );
  }
  if (value instanceof JsonRecord) {
    const text = compactJson(value);
    return (
      <span
        className="inline-block max-w-[150px] truncate align-bottom font-mono text-[11px] text-[#5c5c5c]"
        title={text}
      >
        {text}
      </span>
    );
  }
  if (typeof value === "boolean") return value ? "True" : "False";
  if (typeof value === "string") return value;
  return numberText(value);
}
