import type { Step } from "./steps";

interface FooterBarProps {
  step: Step;
  connectionTested: boolean;
  connectionBusy: boolean;
  /** Step 4's button saves a schedule instead of running at once. */
  schedules: boolean;
  /** Why step 4's button cannot start the backup; it is disabled while this is set. */
  startProblem?: string | null;
  onLogs: () => void;
  onSaveCredentials: () => void;
  onBack: () => void;
  onNewBackup: () => void;
  onTestConnection: () => void;
  onNext: () => void;
  onStartBackup: () => void;
}

export function FooterBar(props: FooterBarProps) {
  const { step, connectionTested, connectionBusy, schedules } = props;
  const startProblem = step === 4 ? (props.startProblem ?? null) : null;
  return (
    <footer className="flex shrink-0 items-center justify-between border-t border-[#e5e5e5] bg-[#f3f3f3] px-6 py-3">
      <div className="flex gap-2">
        <button type="button" className="modern-btn-secondary" onClick={props.onLogs}>
          Logs
        </button>
        {step === 2 && (
          <button
            type="button"
            className="modern-btn-secondary"
            disabled={connectionBusy}
            onClick={props.onSaveCredentials}
          >
            Save Credentials
          </button>
        )}
      </div>
      <div className="flex min-w-0 items-center gap-2">
        {startProblem && (
          <p id="start-problem" className="min-w-0 truncate text-[12px] text-[#d13438]" title={startProblem}>
            {startProblem}
          </p>
        )}
        {step > 1 && (
          <button type="button" className="modern-btn-secondary min-w-[80px]" onClick={props.onBack}>
            Back
          </button>
        )}
        {step === 1 && (
          <button type="button" className="modern-btn min-w-[120px]" onClick={props.onNewBackup}>
            New Backup
          </button>
        )}
        {step === 2 && !connectionTested && (
          <button
            type="button"
            className="modern-btn min-w-[140px]"
            disabled={connectionBusy}
            onClick={props.onTestConnection}
          >
            {connectionBusy ? "Testing..." : "Test Connection"}
          </button>
        )}
        {((step === 2 && connectionTested) || step === 3) && (
          <button type="button" className="modern-btn min-w-[80px]" onClick={props.onNext}>
            Next
          </button>
        )}
        {step === 4 && (
          <button
            type="button"
            className="modern-btn min-w-[120px] shrink-0"
            disabled={startProblem !== null}
            aria-describedby={startProblem ? "start-problem" : undefined}
            onClick={props.onStartBackup}
          >
            {schedules ? "Save Schedule" : "Start Backup"}
          </button>
        )}
      </div>
    </footer>
  );
}
