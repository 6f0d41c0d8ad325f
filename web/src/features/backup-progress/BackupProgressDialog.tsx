import { useEffect, useRef, useState } from "react";
import { CircleCheck, CircleX, LoaderCircle, X } from "lucide-react";
import type { DialogProps } from "../../components/PendingDialog";
import { useDialogFocus } from "../../components/useDialogFocus";
import { useEscapeToClose } from "../../components/useEscapeToClose";
import { apiFetch } from "../../lib/api";
import { getApiConfig } from "../../lib/desk";
import { buildBackupRequest } from "../../lib/records";
import type { BackupConfig, BackupRequest } from "../../types/records";
import {
  applyProgressEvent,
  failRun,
  initialRunState,
  readProgressStream,
  type RunState,
} from "./progressStream";

export interface BackupProgressDialogProps extends DialogProps {
  config: BackupConfig;
}

export const SCHEDULE_SAVED =
  "Schedule saved successfully! It will execute automatically in the background.";
export const NO_FINAL_EVENT = "The backup service ended the run's answer without reporting its outcome.";
const NO_SERVICE_ADDRESS = "The backup service's address could not be obtained.";

function schedules(config: BackupConfig): boolean {
  const type: string | undefined = config.options?.schedule?.type;
  return typeof type === "string" && type !== "" && type !== "none";
}

const SCHEDULE_FAILED = "Failed to save the schedule.";

function messageOf(reply: unknown): string | null {
  if (typeof reply !== "object" || reply === null || Array.isArray(reply)) return null;
  const message = (reply as { message?: unknown }).message;
  return typeof message === "string" && message.trim() !== "" ? message.trim() : null;
}

/** Thrown with a text of our own, shown after "Backup failed: " as it is. */
class RunFailure extends Error {}

function failureText(reason: unknown, fallback: string): string {
  const text = typeof reason === "string" ? reason : reason instanceof Error ? reason.message : "";
  return text !== "" ? text : fallback;
}

interface Opening {
  request: BackupRequest;
  schedule: boolean;
}

function startingState(schedule: boolean): RunState {
  return schedule ? { ...initialRunState, runStatus: "Saving schedule..." } : initialRunState;
}

/** The work of one opening: a schedule save or a streaming run, ending in an outcome. */
function startRun(opening: Opening, report: (state: RunState) => void) {
  // The work keeps its own copy of the state, so that it knows whether an
  // event has already decided the outcome without waiting for a render.
  let current = startingState(opening.schedule);
  const show = (next: RunState) => {
    current = next;
    report(next);
  };
  const body = JSON.stringify(opening.request);

  async function saveSchedule() {
    const response = await apiFetch("/api/schedule", { method: "POST", body });
    if (!response.ok) {
      // The service says why it refused (a missing time, say); the operator sees it after the fixed line.
      const reason = messageOf(await response.json());
      throw new RunFailure(reason === null ? SCHEDULE_FAILED : `${SCHEDULE_FAILED} ${reason}`);
    }
    show({ ...current, runStatus: SCHEDULE_SAVED, runProgress: 100, runComplete: true });
  }

  async function runBackup() {
    let address: { port: number; token: string };
    try {
      address = await getApiConfig();
    } catch (reason) {
      throw new RunFailure(failureText(reason, NO_SERVICE_ADDRESS));
    }
    // Sent by the page itself rather than through the shell: only a direct
    // request lets the page read the events while the run is still going.
    const response = await fetch("http://127.0.0.1:" + address.port + "/api/backup", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Kestro-Auth": address.token },
      body,
    });
    if (!response.body || typeof response.body.getReader !== "function") {
      throw new RunFailure("ReadableStream not supported in this environment.");
    }
    // The status is not looked at: a refusal arrives as a body like any other
    // and ends below when it carries no final event.
    await readProgressStream(response.body, (event) => show(applyProgressEvent(current, event)));
    if (!current.runComplete && !current.runFailed) throw new RunFailure(NO_FINAL_EVENT);
  }

  (opening.schedule ? saveSchedule() : runBackup()).catch((reason: unknown) => {
    show(failRun(current, failureText(reason, "An unknown error occurred.")));
  });
}

/**
 * The "Backup Progress" overlay. It draws nothing while closed; each opening
 * mounts a fresh run, so its state starts from the initial values and the work
 * of an earlier opening can no longer reach what is shown.
 */
export function BackupProgressDialog({ isOpen, onClose, config }: BackupProgressDialogProps) {
  if (!isOpen) return null;
  return <ProgressRun config={config} onClose={onClose} />;
}

function ProgressRun({ config, onClose }: { config: BackupConfig; onClose: () => void }) {
  // The work is fixed by the configuration of the moment the dialog opened; a
  // later change of the configuration starts nothing and changes nothing.
  const [opening] = useState<Opening>(() => ({ request: buildBackupRequest(config), schedule: schedules(config) }));
  const [state, setState] = useState<RunState>(() => startingState(opening.schedule));
  const live = useRef(false);
  const started = useRef(false);

  useEffect(() => {
    live.current = true;
    // React's development double mount runs this twice on one opening; the
    // work must still be sent once, and it reports through `live`, which the
    // second run sets again.
    if (!started.current) {
      started.current = true;
      startRun(opening, (next) => {
        // Whatever arrives after the dialog has closed is dropped.
        if (live.current) setState(next);
      });
    }
    return () => {
      live.current = false;
    };
  }, [opening]);

  const { runProgress, runStatus, runComplete, runFailed } = state;
  const ended = runComplete || runFailed;
  // Like the close controls, Escape only acts once the outcome is known.
  useEscapeToClose(ended, onClose);
  const dialogBox = useRef<HTMLDivElement>(null);
  useDialogFocus(dialogBox, true);
  const statusColour = runFailed ? "#d13438" : runComplete ? "#107c10" : "#1a1a1a";
  const fillColour = runFailed ? "#d13438" : "#005fb8";
  const label = runComplete ? "Done" : runFailed ? "Failed" : "In Progress";
  const width = Math.min(100, Math.max(0, runProgress));

  return (
    <div
      className="fixed inset-0 z-[100] flex items-center justify-center p-4 backdrop-blur-[1px]"
      style={{ backgroundColor: "rgba(0, 0, 0, 0.4)" }}
    >
      <div
        ref={dialogBox}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        aria-label="Backup Progress"
        className="outline-none w-full max-w-[448px] overflow-hidden rounded-lg bg-white shadow-2xl"
      >
        <div className="flex items-center justify-between border-b border-[#e5e5e5] bg-[#f3f3f3] px-4 py-3">
          <h2 className="text-[14px] font-semibold text-[#1a1a1a]">Backup Progress</h2>
          {ended && (
            <button
              type="button"
              aria-label="Close the dialog"
              className="cursor-pointer rounded p-1 text-[#5c5c5c] hover:bg-[#e5e5e5]"
              onClick={onClose}
            >
              <X size={16} />
            </button>
          )}
        </div>

        <div className="flex flex-col gap-6 p-6">
          <div className="flex flex-col items-center gap-3 text-center">
            {runFailed ? (
              <CircleX size={48} color="#d13438" />
            ) : runComplete ? (
              <CircleCheck size={48} color="#107c10" />
            ) : (
              <LoaderCircle size={48} color="#005fb8" className="animate-spin" />
            )}
            <p role="status" className="font-semibold" style={{ color: statusColour }}>
              {runStatus}
            </p>
            {!ended && <p className="text-[12px] text-[#5c5c5c]">Please do not close this window.</p>}
          </div>

          <div>
            <div
              role="progressbar"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={width}
              className="h-3 w-full overflow-hidden rounded-full bg-[#e5e5e5]"
            >
              <div
                data-testid="progress-fill"
                className="h-full rounded-full transition-[width] duration-300 ease-out"
                style={{ width: `${width}%`, backgroundColor: fillColour }}
              />
            </div>
            <div className="mt-2 flex justify-between text-[11px] font-semibold text-[#5c5c5c]">
              <span data-testid="progress-percent">{runProgress}%</span>
              <span data-testid="progress-label">{label}</span>
            </div>
          </div>
        </div>

        {ended && (
          <div className="flex justify-end border-t border-[#e5e5e5] bg-[#f3f3f3] px-4 py-3">
            <button type="button" className="modern-btn" onClick={onClose}>
              Close
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
