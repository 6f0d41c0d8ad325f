import { useRef, useState, type ComponentType, type ReactNode } from "react";
import { useDialogFocus } from "../../components/useDialogFocus";
import { BookOpen, CircleQuestionMark, CloudUpload, Database, HardDrive, ListTree, ShieldCheck } from "lucide-react";
import { DialogLayer } from "../../components/DialogLayer";
import { useEscapeToClose } from "../../components/useEscapeToClose";
import type { DialogProps } from "../../components/PendingDialog";

export type HelpTabId = "overview" | "screen1" | "screen2" | "screen3" | "screen4" | "privacy";

const HELP_TABS: { id: HelpTabId; label: string; icon: ComponentType<{ size?: number }> }[] = [
  { id: "overview", label: "Overview", icon: BookOpen },
  { id: "screen1", label: "1. Control Center", icon: Database },
  { id: "screen2", label: "2. Connection", icon: HardDrive },
  { id: "screen3", label: "3. Tables & Views", icon: ListTree },
  { id: "screen4", label: "4. Backup & Cloud", icon: CloudUpload },
  { id: "privacy", label: "Data Privacy & Storage", icon: ShieldCheck },
];

function Heading({ children }: { children: ReactNode }) {
  return <h3 className="mb-4 text-[20px] font-semibold text-[#1a1a1a]">{children}</h3>;
}

function SubHeading({ children, ruled = false }: { children: ReactNode; ruled?: boolean }) {
  return (
    <h4 className={"mt-6 mb-2 font-semibold text-[#005fb8]" + (ruled ? " border-b border-[#e5e5e5] pb-1" : "")}>
      {children}
    </h4>
  );
}

function PrivacySubHeading({ children }: { children: ReactNode }) {
  return <h4 className="mt-6 mb-2 border-b border-[#e5e5e5] pb-1 font-semibold text-[#1a1a1a]">{children}</h4>;
}

function List({ children }: { children: ReactNode }) {
  return <ul className="list-disc space-y-2 pl-5">{children}</ul>;
}

function Item({ lead, children }: { lead?: string; children: ReactNode }) {
  return (
    <li>
      {lead !== undefined && <strong>{lead}</strong>}
      {children}
    </li>
  );
}

/** The guide shows code-like words between literal back-quotes. */
function Code({ children }: { children: string }) {
  return <>{"`" + children + "`"}</>;
}

const Accent = ({ children }: { children: ReactNode }) => <strong className="text-[#005fb8]">{children}</strong>;

function Tile({ lead, text }: { lead: string; text: string }) {
  return (
    <div className="rounded-[6px] border border-[#e5e5e5] bg-[#f9f9f9] p-3">
      <strong className="text-[#005fb8]">{lead}</strong>
      {text}
    </div>
  );
}

function Overview() {
  return (
    <>
      <Heading>Welcome to KV Database Backup Vaultry</Heading>
      <p className="mb-4">
        <strong>KV Database Backup Vaultry</strong> is a professional, secure and fully offline desktop application that
        backs up, encrypts and syncs your databases straight to local or cloud storage.
      </p>
      <p className="mb-4">The backup workflow is designed to be as simple as possible through 4 intuitive steps:</p>
      <div className="grid grid-cols-2 gap-3">
        <Tile lead="1. Control Center:" text=" Manage all scheduled tasks and monitor live operations." />
        <Tile lead="2. Connection:" text=" Connect to databases (SQL Server, MongoDB, Oracle, etc)." />
        <Tile lead="3. Tables & Views:" text=" Choose specific tables and preview the actual data." />
        <Tile lead="4. Backup & Cloud:" text=" Setup encryption, compression, scheduling, and S3/Drive endpoints." />
      </div>
    </>
  );
}

function ControlCenterHelp() {
  return (
    <>
      <Heading>Step 1: Backup Control Center</Heading>
      <p className="mb-4">This is your main dashboard, where everything is managed and monitored.</p>
      <List>
        <Item lead="Active Schedules:">
          {" "}Lists your saved database configurations. The <Accent>Run Now</Accent> button starts a backup of any of
          them at once, and the trash icon deletes a schedule.
        </Item>
        <Item lead="Backup Activity & Run History:">
          {" "}Follow running backups live with a progress bar. The{" "}
          <strong className="text-[#b91c1c]">STOP</strong> button forcefully ends an active backup.
        </Item>
        <Item lead="Run Log Details:">
          {" "}The eye icon beside a history row shows that run's detailed log, with its start and end times and any
          error messages.
        </Item>
        <Item lead="New Backup:">
          {" "}The "New Backup" button at the bottom right starts configuring a new connection, which leads you to Step 2.
        </Item>
      </List>
    </>
  );
}

function ConnectionHelp() {
  return (
    <>
      <Heading>Step 2: Database Connection</Heading>
      <p className="mb-4">Pick your database engine in the left panel and enter its credentials.</p>
      <SubHeading>Engine-Specific Configurations:</SubHeading>
      <List>
        <Item lead="SQL Server:">
          {" "}Use standard credentials, or turn on "<strong>Use Windows Authentication</strong>" for integrated security.
        </Item>
        <Item lead="Oracle:">
          {" "}Connect by either <strong>Service Name</strong> or <strong>SID</strong>.
        </Item>
        <Item lead="MongoDB:">
          {" "}Log in with the standard host and port, or choose "<strong>URI (Atlas / Online)</strong>" to paste a full{" "}
          <Code>mongodb+srv://</Code> connection string; the program can then fetch the available databases.
        </Item>
        <Item lead="SQLite:">
          {" "}Browse to the <Code>.sqlite</Code> or <Code>.db</Code> file on your computer.
        </Item>
        <Item lead="Other / Advanced:">
          {" "}For MySQL, PostgreSQL and MariaDB, the choice "<strong>Raw Connection String (Advanced)</strong>" serves
          servers that need special parameters such as SSL modes or time-outs. Databases not in the list use{" "}
          <strong>Other / ODBC</strong>.
        </Item>
      </List>
      <SubHeading>Footer Actions:</SubHeading>
      <List>
        <Item lead="Test Connection:">
          {" "}Click it before 'Next': it checks your credentials and fetches the available schemas or databases.
        </Item>
        <Item lead="Save Credentials:">
          {" "}Keeps the connection details in local storage, so that they are offered on the Control Center (Step 1) next
          time.
        </Item>
      </List>
    </>
  );
}

function TablesHelp() {
  return (
    <>
      <Heading>Step 3: Scope Selection & Data Preview</Heading>
      <p className="mb-4">
        This screen fetches every table and view of your database and lets you pick what to back up while previewing
        the data.
      </p>
      <SubHeading>Table Selection (Left Panel):</SubHeading>
      <List>
        <Item lead="Auto-Select All:"> Every table is selected at first; the master checkbox at the top toggles all of them.</Item>
        <Item lead="Individual Selection:"> Tick only the tables you need.</Item>
        <Item lead="Error Handling:">
          {" "}A dropped connection or missing permissions are reported directly above the table list.
        </Item>
      </List>
      <SubHeading>Data Preview & Pagination (Right Panel):</SubHeading>
      <List>
        <Item lead="Instant Preview:">
          {" "}Clicking a table name, without unticking it, fetches its first records into the grid.
        </Item>
        <Item lead="Complex Data Types:">
          {" "}The grid formats <Code>NULL</Code> (greyed), Boolean values, arrays (as tags) and JSON objects.
        </Item>
        <Item lead="Performance Limits:">
          {" "}The preview fetches at most <strong>500 rows</strong>.
        </Item>
        <Item lead="Pagination:">
          {" "}The Next and Previous buttons at the bottom right page through these 500 rows, labelled Page 1 of X.
        </Item>
      </List>
    </>
  );
}

function SettingsHelp() {
  return (
    <>
      <Heading>Step 4: Backup Settings & Cloud</Heading>
      <p className="-mt-2 mb-4 text-[#5c5c5c]">
        Configure exactly how the data is exported, secured, and delivered to its final destination.
      </p>
      <SubHeading ruled>Destination (Where to save)</SubHeading>
      <List>
        <Item lead="Local Storage:">
          {" "}A folder on your computer, for example <Code>{"C:\\Backups"}</Code>.
        </Item>
        <Item lead="Cloud Storage:">
          {" "}Automatic upload to FTP, SFTP, Amazon S3 or compatible services such as DigitalOcean and MinIO, Mega, Google
          Drive or Microsoft OneDrive.
        </Item>
        <Item lead="OAuth Integrations:">
          {" "}Google Drive and OneDrive sign you in through your browser; the program keeps an access token and never sees
          your password.
        </Item>
      </List>
      <SubHeading ruled>Export Format & Content</SubHeading>
      <List>
        <Item lead="Data Export (.csv / .json):"> Raw data, highly portable, but triggers or indexes may be missed.</Item>
        <Item lead="Native Full Backup:">
          {" "}A complete snapshot of the database (<Code>.bak</Code>, <Code>.dump</Code>, <Code>.dmp</Code>,{" "}
          <Code>.sql</Code>).{" "}
          <em>
            Note: the native tools, such as <Code>pg_dump</Code> or <Code>exp</Code>, must be installed.
          </em>
        </Item>
        <Item lead="Backup Content:"> Back up the schema, the data, or both.</Item>
      </List>
      <SubHeading ruled>Filtering & Security</SubHeading>
      <List>
        <Item lead="Data Filtering:">
          {" "}Optionally back up only the data within a date range, by naming the date column (for example{" "}
          <Code>CreatedAt</Code>).
        </Item>
        <Item lead="Compression:"> ZIP, 7-Zip or GZip make backup files much smaller.</Item>
        <Item lead="Encryption:">
          {" "}A password protects the backup; tick <strong>AES-256</strong> for encryption that nobody can open without
          the exact password.
        </Item>
      </List>
      <SubHeading ruled>Automation (Schedules & Retention)</SubHeading>
      <List>
        <Item lead="Scheduling:">
          {" "}Backups run Daily, Weekly or Monthly at a set time. Click "Save Schedule" and the program runs it in the
          background.
        </Item>
        <Item lead="Retention Policy:">
          {" "}When on, older backups (for example older than 30 days) are deleted from both your local computer and the
          cloud storage.
        </Item>
        <Item lead="General Options:"> Append timestamps to avoid overwriting, or overwrite the same file name every time.</Item>
      </List>
    </>
  );
}

function PrivacyHelp() {
  return (
    <>
      <Heading>Data Privacy & Local Storage</Heading>
      <p className="mb-4">
        We take your security seriously. KV Database Backup Vaultry works entirely offline and connects straight to your
        databases and cloud providers. No data is sent to KV servers.
      </p>
      <PrivacySubHeading>What is saved in Local Storage?</PrivacySubHeading>
      <p className="mb-2">Data is ONLY saved to your PC's local storage (hard drive) in specific scenarios:</p>
      <List>
        <Item lead="Saved Databases:">
          {" "}After you click "Save Credentials" in Step 2, the connection details (host, user name, password) are stored
          locally so that they are offered in Step 1 next time.
        </Item>
        <Item lead="Saved Schedules:">
          {" "}A recurring backup keeps its entire configuration, cloud sign-in tokens, S3 keys, FTP passwords and
          encryption passwords included, so that the background service can run it unattended.
        </Item>
        <Item lead="App Preferences:"> Your last selected destination folder.</Item>
      </List>
      <PrivacySubHeading>What is NOT saved?</PrivacySubHeading>
      <List>
        <Item>
          When you run a <strong>One-Time Backup</strong> (clicking "Start Backup" without a schedule), cloud passwords,
          sign-in tokens and encryption keys are kept in memory only and are <strong>destroyed immediately</strong> when
          the program closes.
        </Item>
        <Item>
          The content of your databases is never stored by the program, except in the final encrypted <Code>.zip</Code>{" "}
          or <Code>.bak</Code> file inside your chosen destination folder.
        </Item>
      </List>
    </>
  );
}

const CONTENT: Record<HelpTabId, () => ReactNode> = {
  overview: Overview,
  screen1: ControlCenterHelp,
  screen2: ConnectionHelp,
  screen3: TablesHelp,
  screen4: SettingsHelp,
  privacy: PrivacyHelp,
};

/**
 * The six-tab guide. It stays mounted while hidden, so a reopened guide shows
 * the tab that was shown when it was closed.
 */
export function HelpGuideDialog({ isOpen, onClose }: DialogProps) {
  const [activeTab, setActiveTab] = useState<HelpTabId>("overview");
  useEscapeToClose(isOpen, onClose);
  const dialogBox = useRef<HTMLDivElement>(null);
  useDialogFocus(dialogBox, isOpen);
  if (!isOpen) return null;
  const Content = CONTENT[activeTab];
  return (
    <DialogLayer>
      <div
        ref={dialogBox}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        aria-label="KV Database Backup Guide"
        className="outline-none flex h-[600px] max-h-full w-full max-w-[896px] flex-col overflow-hidden rounded-lg border border-[#d1d1d1] bg-white shadow-xl"
      >
        <div className="flex shrink-0 items-center justify-between border-b border-[#e5e5e5] bg-[#f9f9f9] px-4 py-3">
          <div className="flex items-center gap-2">
            <CircleQuestionMark size={20} color="#005fb8" />
            <h2 className="text-[13px] font-bold text-[#1a1a1a]">KV Database Backup Guide</h2>
          </div>
          <button
            type="button"
            aria-label="Close"
            className="cursor-pointer px-2 text-[#5c5c5c] hover:text-[#1a1a1a]"
            onClick={onClose}
          >
            X
          </button>
        </div>
        <div className="flex min-h-0 flex-1">
          <div
            role="tablist"
            aria-orientation="vertical"
            className="flex w-[240px] shrink-0 flex-col gap-1 overflow-y-auto border-r border-[#e5e5e5] bg-[#fafafa] p-2"
          >
            {HELP_TABS.map(({ id, label, icon: Icon }) => {
              const selected = id === activeTab;
              return (
                <button
                  key={id}
                  type="button"
                  role="tab"
                  id={`help-tab-${id}`}
                  aria-selected={selected}
                  aria-controls="help-panel"
                  className={
                    "flex cursor-pointer items-center gap-2 rounded-[6px] px-3 py-2 text-left text-[13px] " +
                    (selected ? "bg-[#005fb8] font-medium text-white shadow-sm" : "text-[#333333] hover:bg-[#e5e5e5]")
                  }
                  onClick={() => setActiveTab(id)}
                >
                  <Icon size={16} />
                  {label}
                </button>
              );
            })}
          </div>
          <div
            role="tabpanel"
            id="help-panel"
            aria-labelledby={`help-tab-${activeTab}`}
            className="min-w-0 flex-1 overflow-y-auto bg-white p-8 text-[14px] leading-relaxed text-[#333333]"
          >
            <Content />
          </div>
        </div>
      </div>
    </DialogLayer>
  );
}
