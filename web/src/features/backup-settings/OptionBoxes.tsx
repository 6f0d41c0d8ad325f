import { CalendarClock, Database, Eye, EyeOff, FileBox, Funnel, RotateCcwClock, Save, Settings, Shield } from "lucide-react";
import type { BackupMode, BackupOptions, CompressionType, ScheduleType } from "../../types/records";
import {
  RETENTION_DEFAULT_DAYS,
  dateFilterProblem,
  type DateDrafts,
  RETENTION_MAX_DAYS,
  RETENTION_MIN_DAYS,
  dataExportLabel,
  nativeFormatLabel,
  nativeToolNote,
  retentionDays,
  type OptionGroup,
  type OptionGroups,
} from "./settingsModel";
import { parseDateText, parseTimeText } from "./dateTimeText";
import { Captioned, CheckChoice, HelpLine, IndentedPanel, RadioChoice, SettingsBox } from "./SettingsBox";
import { TypedField } from "./TypedField";

const DATE_HINT = "Type the date as YYYY-MM-DD.";
const TIME_HINT = "Type the time as HH:MM on the 24-hour clock, e.g. 06:15.";

export interface OptionWriters {
  setOption: <K extends keyof BackupOptions>(key: K, value: BackupOptions[K]) => void;
  setOptionField: <G extends OptionGroup, K extends keyof OptionGroups[G]>(
    group: G,
    key: K,
    value: OptionGroups[G][K],
  ) => void;
}

interface OptionBoxesProps extends OptionWriters {
  databaseType: string;
  options: BackupOptions;
  showPassword: boolean;
  onToggleShowPassword: () => void;
  /** Told what a date field holds while it reads as no date (see `TypedField`). */
  onDateDraft: (key: keyof DateDrafts, text: string | null) => void;
}

const COMPRESSIONS: readonly [CompressionType, string][] = [
  ["none", "None"],
  ["zip", "ZIP"],
  ["7zip", "7-Zip"],
  ["gzip", "GZip"],
];

const FREQUENCIES: readonly [ScheduleType, string][] = [
  ["none", "None (Run Once)"],
  ["daily", "Daily"],
  ["weekly", "Weekly"],
  ["monthly", "Monthly"],
];

const BACKUP_MODES: readonly [BackupMode, string][] = [
  ["schema", "Schema Only (Structure)"],
  ["data", "Data Only"],
  ["both", "Schema & Data"],
];

/**
 * The eight boxes after the destination, in grid order. Each control shows
 * one option and writes only that one; switching a box off only hides what it
 * revealed, and the values stay in the options.
 */
export function OptionBoxes(props: OptionBoxesProps) {
  return (
    <>
      <ExportFormatBox {...props} />
      <BackupContentBox {...props} />
      <DataFilteringBox {...props} />
      <CompressionBox {...props} />
      <EncryptionBox {...props} />
      <SchedulingBox {...props} />
      <RetentionBox {...props} />
      <GeneralOptionsBox {...props} />
    </>
  );
}

function ExportFormatBox({ databaseType, options, setOption }: OptionBoxesProps) {
  const format = options.exportFormat ?? "data";
  const tool = nativeToolNote(databaseType);
  return (
    <SettingsBox title="Export Format" icon={Save}>
      <RadioChoice
        name="exportFormat"
        value="data"
        label={`Data Export (${dataExportLabel(databaseType)})`}
        checked={format === "data"}
        onChoose={() => setOption("exportFormat", "data")}
      />
      <div className="flex items-start justify-between gap-2">
        <div className="flex flex-col gap-0.5">
          <RadioChoice
            name="exportFormat"
            value="native"
            label={`Native Full Backup (${nativeFormatLabel(databaseType)})`}
            checked={format === "native"}
            onChoose={() => setOption("exportFormat", "native")}
          />
          <HelpLine>Requires native DB tools on the host server</HelpLine>
        </div>
        {tool && (
          <p className="max-w-[120px] text-right text-[10px] text-[#8e8e8e]">
            Requires {tool} to be installed and in PATH.
          </p>
        )}
      </div>
    </SettingsBox>
  );
}

function BackupContentBox({ options, setOption }: OptionBoxesProps) {
  const mode = options.backupMode ?? "both";
  return (
    <SettingsBox title="Backup Content" icon={Database}>
      {BACKUP_MODES.map(([value, label]) => (
        <RadioChoice
          key={value}
          name="backupMode"
          value={value}
          label={label}
          checked={mode === value}
          onChoose={() => setOption("backupMode", value)}
        />
      ))}
    </SettingsBox>
  );
}

function DataFilteringBox({ options, setOption, onDateDraft }: OptionBoxesProps) {
  // A field's own text that is no date is told under that field.
  const problem = dateFilterProblem(options);
  return (
    <SettingsBox title="Data Filtering" icon={Funnel}>
      <CheckChoice
        label="Filter by Date Range"
        checked={options.enableDateFilter === true}
        onChange={(on) => setOption("enableDateFilter", on)}
      />
      {options.enableDateFilter === true && (
        <IndentedPanel>
          <Captioned caption="Date Column Name" className="max-w-[220px]">
            {(id) => (
              <input
                id={id}
                className="modern-input"
                placeholder="e.g., CreatedAt, date_added"
                value={options.dateColumn ?? ""}
                onChange={(event) => setOption("dateColumn", event.target.value)}
              />
            )}
          </Captioned>
          <div className="grid grid-cols-2 gap-2">
            <Captioned caption="From Date">
              {(id) => (
                <TypedField
                  id={id}
                  value={options.fromDate ?? ""}
                  parse={parseDateText}
                  placeholder="YYYY-MM-DD"
                  hint={DATE_HINT}
                  onValue={(value) => setOption("fromDate", value)}
                  onDraft={(text) => onDateDraft("fromDate", text)}
                />
              )}
            </Captioned>
            <Captioned caption="To Date">
              {(id) => (
                <TypedField
                  id={id}
                  value={options.toDate ?? ""}
                  parse={parseDateText}
                  placeholder="YYYY-MM-DD"
                  hint={DATE_HINT}
                  onValue={(value) => setOption("toDate", value)}
                  onDraft={(text) => onDateDraft("toDate", text)}
                />
              )}
            </Captioned>
          </div>
          {problem && (
            <p role="alert" className="text-[11px] text-[#d13438]">
              {problem}
            </p>
          )}
        </IndentedPanel>
      )}
    </SettingsBox>
  );
}

function CompressionBox({ options, setOption }: OptionBoxesProps) {
  return (
    <SettingsBox title="Compression" icon={FileBox}>
      <Captioned caption="Format" className="max-w-[200px]">
        {(id) => (
          <select
            id={id}
            className="modern-input"
            value={options.compression ?? "none"}
            onChange={(event) => setOption("compression", event.target.value as CompressionType)}
          >
            {COMPRESSIONS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        )}
      </Captioned>
      <HelpLine>Compressing the backup saves storage space.</HelpLine>
    </SettingsBox>
  );
}

function EncryptionBox({ options, setOptionField, showPassword, onToggleShowPassword }: OptionBoxesProps) {
  const encryption = options.encryption ?? {};
  return (
    <SettingsBox title="Encryption" icon={Shield}>
      <CheckChoice
        label="Enable Encryption"
        checked={encryption.enabled === true}
        onChange={(on) => setOptionField("encryption", "enabled", on)}
      />
      {encryption.enabled === true && (
        <IndentedPanel>
          <Captioned caption="Password" className="max-w-[220px]">
            {(id) => (
              <div className="relative">
                <input
                  id={id}
                  type={showPassword ? "text" : "password"}
                  aria-label="Encryption Password"
                  className="modern-input has-end-button"
                  placeholder="Enter secure password"
                  value={encryption.password ?? ""}
                  onChange={(event) => setOptionField("encryption", "password", event.target.value)}
                />
                <button
                  type="button"
                  aria-label={showPassword ? "Hide password" : "Show password"}
                  className="absolute top-1/2 right-2 -translate-y-1/2 cursor-pointer text-[#5c5c5c] hover:text-[#1a1a1a]"
                  onClick={onToggleShowPassword}
                >
                  {showPassword ? <EyeOff size={14} aria-hidden="true" /> : <Eye size={14} aria-hidden="true" />}
                </button>
              </div>
            )}
          </Captioned>
          <label className="flex cursor-pointer items-center gap-2 text-[12px] text-[#333333]">
            <input
              type="checkbox"
              className="h-3.5 w-3.5 accent-[#005fb8]"
              checked={encryption.aes256 === true}
              onChange={(event) => setOptionField("encryption", "aes256", event.target.checked)}
            />
            <span>Use AES-256</span>
          </label>
        </IndentedPanel>
      )}
    </SettingsBox>
  );
}

function SchedulingBox({ options, setOptionField }: OptionBoxesProps) {
  const schedule = options.schedule ?? {};
  const frequency = schedule.type ?? "none";
  return (
    <SettingsBox title="Scheduling" icon={CalendarClock}>
      <Captioned caption="Frequency" className="max-w-[200px]">
        {(id) => (
          <select
            id={id}
            className="modern-input"
            value={frequency}
            onChange={(event) => setOptionField("schedule", "type", event.target.value as ScheduleType)}
          >
            {FREQUENCIES.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        )}
      </Captioned>
      {frequency !== "none" && (
        <Captioned caption="Time" className="max-w-[200px]">
          {(id) => (
            <TypedField
              id={id}
              value={schedule.time ?? ""}
              parse={parseTimeText}
              placeholder="HH:MM"
              hint={TIME_HINT}
              onValue={(value) => setOptionField("schedule", "time", value)}
            />
          )}
        </Captioned>
      )}
    </SettingsBox>
  );
}

function RetentionBox({ options, setOptionField }: OptionBoxesProps) {
  const retention = options.retention ?? {};
  // 0 is no retention period the service could use; it shows as the default.
  const days = retention.days ? retention.days : RETENTION_DEFAULT_DAYS;
  return (
    <SettingsBox title="Retention Policy" icon={RotateCcwClock}>
      <CheckChoice
        label="Auto-delete old backups"
        checked={retention.enabled === true}
        onChange={(on) => setOptionField("retention", "enabled", on)}
      />
      {retention.enabled === true && (
        <IndentedPanel>
          <div className="flex items-center gap-2 text-[12px] text-[#5c5c5c]">
            <span className="whitespace-nowrap">Keep backups for</span>
            <input
              type="number"
              aria-label="Retention days"
              className="modern-input min-w-0 flex-1 text-center"
              min={RETENTION_MIN_DAYS}
              max={RETENTION_MAX_DAYS}
              value={days}
              onChange={(event) => setOptionField("retention", "days", retentionDays(event.target.value))}
            />
            <span>days</span>
          </div>
        </IndentedPanel>
      )}
    </SettingsBox>
  );
}

function GeneralOptionsBox({ options, setOption }: OptionBoxesProps) {
  return (
    <SettingsBox title="General Options" icon={Settings} wide>
      <CheckChoice
        label="Append Current Date/Time to Filename"
        checked={options.appendTimestamp !== false}
        onChange={(on) => setOption("appendTimestamp", on)}
      />
      <CheckChoice
        label="Overwrite existing files with the same name"
        checked={options.overwrite === true}
        onChange={(on) => setOption("overwrite", on)}
      />
    </SettingsBox>
  );
}
