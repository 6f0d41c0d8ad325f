import { PendingDialog, type DialogProps } from "../../components/PendingDialog";

export function HelpGuideDialog(props: DialogProps) {
  return <PendingDialog {...props} title="KV Database Backup Guide" />;
}
