import { StepHeading } from "../../components/StepHeading";
import type { BackupConfig } from "../../types/records";

export interface BackupSettingsProps {
  config: BackupConfig;
  onChange: (changes: Partial<BackupConfig>) => void;
}

/** Step 4. */
export function BackupSettings(_props: BackupSettingsProps) {
  return (
    <StepHeading title="Backup Settings" subtitle="Configure export settings, scheduling, and destination." />
  );
}
