import { StepHeading } from "../../components/StepHeading";
import type { BackupConfig, StatusMessage } from "../../types/records";

export interface ConnectionSetupProps {
  config: BackupConfig;
  statusMsg: StatusMessage | null;
  /** Merges the reported fields; the frame then clears the status line and "Next". */
  onChange: (changes: Partial<BackupConfig>) => void;
}

/** Step 2. */
export function ConnectionSetup({ statusMsg }: ConnectionSetupProps) {
  return (
    <div>
      <StepHeading
        title="Connection Setup"
        subtitle="Select your database engine and provide connection credentials."
      />
      {statusMsg && (
        <p
          role="status"
          className={`mt-6 text-[13px] font-semibold ${
            statusMsg.type === "success" ? "text-[#107c10]" : "text-[#d13438]"
          }`}
        >
          {statusMsg.text}
        </p>
      )}
    </div>
  );
}
