import { PendingDialog, type DialogProps } from "../../components/PendingDialog";
import type { BackupConfig } from "../../types/records";

export interface BackupProgressDialogProps extends DialogProps {
  config: BackupConfig;
}

export function BackupProgressDialog({ isOpen, onClose }: BackupProgressDialogProps) {
  return <PendingDialog isOpen={isOpen} onClose={onClose} title="Backup Progress" />;
}
