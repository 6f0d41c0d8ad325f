import { PendingDialog, type DialogProps } from "../../components/PendingDialog";

export function AboutDialog(props: DialogProps) {
  return <PendingDialog {...props} title="About" />;
}
