import { PendingDialog, type DialogProps } from "../../components/PendingDialog";

export function ApplicationLogsDialog(props: DialogProps) {
  return <PendingDialog {...props} title="Application Logs" />;
}
