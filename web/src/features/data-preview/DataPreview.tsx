import { StepHeading } from "../../components/StepHeading";
import type { BackupConfig } from "../../types/records";

export interface DataPreviewProps {
  config: BackupConfig;
  onChange: (changes: Partial<BackupConfig>) => void;
}

/** Step 3. */
export function DataPreview({ config }: DataPreviewProps) {
  return (
    <StepHeading
      title="Data Preview"
      subtitle={`Select tables for backup and preview their records from ${config.databaseType}.`}
    />
  );
}
