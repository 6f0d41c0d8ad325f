import { Download, FileText, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import type { DialogProps } from "../../components/PendingDialog";
import { useDialogFocus } from "../../components/useDialogFocus";
import { useEscapeToClose } from "../../components/useEscapeToClose";
import { API_BASE, apiFetch } from "../../lib/api";
import { messageBox, pickSaveFile } from "../../lib/desk";

const MESSAGE_TITLE = "Application Logs";

/** Reads the "logs" of a log reply; anything else counts as no log. */
function logsOf(body: unknown): string | null {
  if (typeof body !== "object" || body === null || Array.isArray(body)) return null;
  const logs = (body as { logs?: unknown }).logs;
  return typeof logs === "string" && logs !== "" ? logs : null;
}

/**
 * The backup service's application log. The frame keeps this component for
 * the life of the window, so the last text survives closing and reopening.
 */
export function ApplicationLogsDialog({ isOpen, onClose }: DialogProps) {
  const [appLogText, setAppLogText] = useState("Loading logs...");
  const [savingLogs, setSavingLogs] = useState(false);
  // The disabled button only takes effect after a render; two presses within
  // one must still start a single save.
  const saving = useRef(false);
  const logBox = useRef<HTMLPreElement>(null);
  useEscapeToClose(isOpen, onClose);
  const dialogBox = useRef<HTMLDivElement>(null);
  useDialogFocus(dialogBox, isOpen);

  // Loads are not serialised: each answer sets the text when it arrives, so
  // the box shows whichever answer came last.
  const loadAppLogs = useCallback(async () => {
    try {
      const res = await apiFetch(`${API_BASE}api/logs`);
      if (res.ok) {
        setAppLogText(logsOf(await res.json()) ?? "No logs available yet.");
      } else {
        setAppLogText("Failed to load logs.");
      }
    } catch {
      setAppLogText("Could not reach the backend to fetch logs.");
    }
  }, []);

  useEffect(() => {
    // The text is set only when the answer has come.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    if (isOpen) void loadAppLogs();
  }, [isOpen, loadAppLogs]);

  // The newest lines are at the end: keep them in view.
  useEffect(() => {
    const box = logBox.current;
    if (box) box.scrollTop = box.scrollHeight;
  }, [appLogText, isOpen]);

  const downloadLogs = async () => {
    if (saving.current) return;
    saving.current = true;
    setSavingLogs(true);
    try {
      const path = await pickSaveFile({
        defaultPath: "KV_Database_Backup_Logs.txt",
        filters: [{ name: "Text", extensions: ["txt"] }],
      });
      if (path === null) return;
      const res = await apiFetch(`${API_BASE}api/logs/save`, { method: "POST", body: JSON.stringify({ path }) });
      if (res.ok) {
        messageBox(`Logs successfully saved to ${path}`, { title: MESSAGE_TITLE, kind: "info" });
      } else {
        messageBox("Failed to save logs.", { title: MESSAGE_TITLE, kind: "error" });
      }
    } catch (err) {
      console.error(err);
      messageBox("Error saving logs.", { title: MESSAGE_TITLE, kind: "error" });
    } finally {
      saving.current = false;
      setSavingLogs(false);
    }
  };

  if (!isOpen) return null;
  return (
    <div
      className="fixed inset-0 z-[100] flex items-center justify-center p-4"
      style={{ backgroundColor: "rgba(0, 0, 0, 0.4)", backdropFilter: "blur(1px)" }}
    >
      <div
        ref={dialogBox}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        aria-label="Application Logs"
        className="outline-none flex w-[700px] max-w-full flex-col gap-4 rounded-lg border border-[#d1d1d1] bg-white p-6 shadow-xl"
      >
        <div className="flex items-center justify-between border-b border-[#e5e5e5] pb-3">
          <div className="flex items-center gap-2">
            <FileText size={18} color="#005fb8" aria-hidden="true" />
            <h2 className="text-[16px] font-semibold text-[#1a1a1a]">Application Logs</h2>
          </div>
          <button
            type="button"
            title="Refresh Logs"
            aria-label="Refresh Logs"
            className="cursor-pointer text-[#5c5c5c] hover:text-[#005fb8]"
            onClick={() => void loadAppLogs()}
          >
            <RefreshCw size={16} aria-hidden="true" />
          </button>
        </div>

        <pre
          ref={logBox}
          data-testid="app-log-box"
          className="h-[300px] overflow-auto rounded border border-[#d1d1d1] bg-[#1e1e1e] p-3 font-mono text-[12px] break-words whitespace-pre-wrap text-[#d4d4d4]"
        >
          {appLogText}
        </pre>

        <div className="flex items-center justify-between border-t border-[#e5e5e5] pt-4">
          <button
            type="button"
            disabled={savingLogs}
            className="flex cursor-pointer items-center gap-2 rounded bg-[#e5e5e5] px-3 py-1.5 text-[12px] font-semibold text-[#333333] hover:bg-[#d1d1d1] disabled:cursor-default disabled:opacity-50"
            onClick={() => void downloadLogs()}
          >
            <Download size={14} aria-hidden="true" />
            {savingLogs ? "Saving..." : "Download Logs"}
          </button>
          <button type="button" className="modern-btn w-[100px]" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
