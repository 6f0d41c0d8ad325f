import { useRef, type ReactNode } from "react";
import { useDialogFocus } from "../../components/useDialogFocus";
import type { BackupRun } from "../../types/records";
import { useEscapeToClose } from "../../components/useEscapeToClose";
import { RunStatusBadge } from "./RunStatusBadge";
import { isRunning, localDateTime } from "./runRecords";

interface RunLogDetailDialogProps {
  /** The run as it was listed when its details were asked for. */
  run: BackupRun;
  logText: string;
  onClose: () => void;
}

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-0.5">
      <span className="text-[11px] tracking-wider text-[#7a7a7a] uppercase">{label}</span>
      <div>{children}</div>
    </div>
  );
}

/** One run's fields and its log; its two buttons and Escape close it. */
export function RunLogDetailDialog({ run, logText, onClose }: RunLogDetailDialogProps) {
  useEscapeToClose(true, onClose);
  const dialogBox = useRef<HTMLDivElement>(null);
  useDialogFocus(dialogBox, true);
  return (
    <div
      className="fixed inset-0 z-[100] flex items-center justify-center p-4"
      style={{ backgroundColor: "rgba(0, 0, 0, 0.4)", backdropFilter: "blur(2px)" }}
    >
      <div
        ref={dialogBox}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        aria-label="Run Log Detail"
        className="outline-none flex w-[500px] max-w-full flex-col overflow-hidden rounded-lg border border-[#d1d1d1] bg-white shadow-xl"
      >
        <div className="flex items-center justify-between border-b border-[#e5e5e5] bg-[#fafafa] px-4 py-3">
          <h2 className="text-[16px] font-bold text-[#1a1a1a]">Run Log Detail</h2>
          <button
            type="button"
            className="cursor-pointer text-[18px] leading-none font-bold text-[#8e8e8e] hover:text-[#333]"
            onClick={onClose}
          >
            ×
          </button>
        </div>

        <div className="flex flex-col gap-4 p-4">
          <div className="grid grid-cols-2 gap-3 rounded-md bg-[#f9f9f9] p-3">
            <Field label="Database">
              <b>
                {run.databaseName} ({run.databaseType})
              </b>
            </Field>
            <Field label="Trigger Mode">{run.type}</Field>
            <Field label="Started At">{localDateTime(run.startTime)}</Field>
            <Field label="Ended At">{run.endTime ? localDateTime(run.endTime) : "N/A"}</Field>
          </div>

          <Field label="Status & Progress">
            <span className="flex items-center gap-3">
              <RunStatusBadge status={String(run.status ?? "")} />
              {isRunning(run) && <b className="text-[#005fb8]">{run.progress}% complete</b>}
            </span>
          </Field>

          <Field label="Log Messages / Errors">
            <pre
              data-testid="run-log-box"
              className="mt-1 block h-[150px] overflow-auto rounded bg-[#1e1e1e] p-3 font-mono text-[12px] break-words whitespace-pre-wrap text-[#d4d4d4]"
            >
              {logText}
            </pre>
          </Field>
        </div>

        <div className="flex justify-end border-t border-[#e5e5e5] bg-[#fafafa] px-4 py-3">
          <button type="button" className="modern-btn w-[80px]" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
