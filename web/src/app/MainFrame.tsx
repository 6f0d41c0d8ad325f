import { useCallback, useState } from "react";
import { windowCommands } from "../lib/desk";
import { initialBackupConfig } from "../lib/records";
import type { BackupConfig, StatusMessage } from "../types/records";
import { AboutDialog } from "../features/about/AboutDialog";
import { ApplicationLogsDialog } from "../features/application-logs/ApplicationLogsDialog";
import { BackupProgressDialog } from "../features/backup-progress/BackupProgressDialog";
import { BackupSettings } from "../features/backup-settings/BackupSettings";
import { ConnectionSetup } from "../features/connection-setup/ConnectionSetup";
import { saveCredentials, testConnection } from "../features/connection-setup/connectionActions";
import { ControlCenter } from "../features/control-center/ControlCenter";
import { DataPreview } from "../features/data-preview/DataPreview";
import { HelpGuideDialog } from "../features/help-guide/HelpGuideDialog";
import { ExitConfirmDialog } from "./ExitConfirmDialog";
import { FooterBar } from "./FooterBar";
import type { Step } from "./steps";
import { TitleBar } from "./TitleBar";

/**
 * The root of the main window. It owns the working configuration and every
 * piece of navigation state; the shell hides the window instead of closing
 * it, so all of it lives as long as the page.
 */
export function MainFrame() {
  const [currentStep, setCurrentStep] = useState<Step>(1);
  const [config, setConfig] = useState<BackupConfig>(initialBackupConfig);
  const [statusMsg, setStatusMsg] = useState<StatusMessage | null>(null);
  const [connectionTested, setConnectionTested] = useState(false);
  const [connectionBusy, setConnectionBusy] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [logsOpen, setLogsOpen] = useState(false);
  const [exitConfirmOpen, setExitConfirmOpen] = useState(false);
  const [progressOpen, setProgressOpen] = useState(false);
  // Why step 4's button cannot start the backup, as the settings screen last said.
  const [startProblem, setStartProblem] = useState<string | null>(null);

  // Merged into the configuration current when the change arrives, not the one
  // the screen last rendered with: a change reported late (after a request)
  // must not undo what was changed meanwhile.
  const mergeConfig = useCallback((changes: Partial<BackupConfig>) => {
    setConfig((current) => ({ ...current, ...changes }));
  }, []);

  const onConnectionChange = useCallback(
    (changes: Partial<BackupConfig>) => {
      mergeConfig(changes);
      setStatusMsg(null);
      setConnectionTested(false);
    },
    [mergeConfig],
  );

  const connectionState = {
    setBusy: setConnectionBusy,
    setStatus: setStatusMsg,
    setTested: setConnectionTested,
  };

  const scheduleType = config.options?.schedule?.type;
  const schedules = scheduleType !== undefined && scheduleType !== "none";

  return (
    <div className="flex h-screen w-screen flex-col overflow-hidden rounded-[6px] border border-[#d1d1d1] bg-white font-sans text-[13px] text-[#333333] shadow-2xl">
      <TitleBar
        menuOpen={menuOpen}
        onToggleMenu={() => setMenuOpen((open) => !open)}
        onCloseMenu={() => setMenuOpen(false)}
        onHelp={() => {
          setHelpOpen(true);
          setMenuOpen(false);
        }}
        onAbout={() => {
          setAboutOpen(true);
          setMenuOpen(false);
        }}
        onRequestExit={() => setExitConfirmOpen(true)}
      />

      <main className="min-h-0 flex-1 overflow-hidden px-6 pb-6">
        {currentStep === 1 && <ControlCenter />}
        {currentStep === 2 && (
          <ConnectionSetup config={config} statusMsg={statusMsg} onChange={onConnectionChange} />
        )}
        {currentStep === 3 && <DataPreview config={config} onChange={mergeConfig} />}
        {currentStep === 4 && <BackupSettings config={config} onChange={mergeConfig} onProblem={setStartProblem} />}
      </main>

      <FooterBar
        step={currentStep}
        connectionTested={connectionTested}
        connectionBusy={connectionBusy}
        schedules={schedules}
        startProblem={startProblem}
        onLogs={() => setLogsOpen(true)}
        onSaveCredentials={() => void saveCredentials(config, connectionState)}
        onBack={() => setCurrentStep((step) => (step > 1 ? ((step - 1) as Step) : step))}
        onNewBackup={() => setCurrentStep(2)}
        onTestConnection={() => void testConnection(config, connectionState)}
        onNext={() => setCurrentStep(currentStep === 2 ? 3 : 4)}
        onStartBackup={() => {
          if (startProblem === null) setProgressOpen(true);
        }}
      />

      <HelpGuideDialog isOpen={helpOpen} onClose={() => setHelpOpen(false)} />
      <AboutDialog isOpen={aboutOpen} onClose={() => setAboutOpen(false)} />
      <ApplicationLogsDialog isOpen={logsOpen} onClose={() => setLogsOpen(false)} />
      <BackupProgressDialog config={config} isOpen={progressOpen} onClose={() => setProgressOpen(false)} />
      <ExitConfirmDialog
        isOpen={exitConfirmOpen}
        onClose={() => setExitConfirmOpen(false)}
        onConfirm={() => {
          windowCommands.close().catch(() => {});
        }}
      />
    </div>
  );
}
