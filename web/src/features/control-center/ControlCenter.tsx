import { StepHeading } from "../../components/StepHeading";

/** Step 1. */
export function ControlCenter() {
  return (
    <StepHeading
      large
      title="Backup Control Center"
      subtitle="Manage configured backup schedules, monitor live executions, and view logs."
    />
  );
}
