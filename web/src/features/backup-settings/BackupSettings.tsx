import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { desktopFolder, joinPath, pickFolder } from "../../lib/desk";
import { readLastDestination, rememberDestination } from "../../lib/destination";
import type { BackupConfig, BackupOptions } from "../../types/records";
import {
  OUTCOME_SHOWN_MS,
  startCloudSignIn,
  testCloudConnection,
  type CloudStatus,
  type SignInProvider,
} from "./cloudActions";
import { DestinationBox } from "./DestinationBox";
import { OptionBoxes, type OptionWriters } from "./OptionBoxes";
import {
  NO_DATE_DRAFTS,
  dateFilterProblem,
  noteOptions,
  withOption,
  withOptionField,
  type DateDrafts,
  type OnConfigChange,
} from "./settingsModel";

export interface BackupSettingsProps {
  config: BackupConfig;
  onChange: OnConfigChange;
  /**
   * Told why the backup cannot be started as the screen stands (a date filter
   * that can select no row), or null when it can; null again when the screen goes.
   */
  onProblem?: (reason: string | null) => void;
}

/** Where the desktop folder cannot be had, the backups still need a folder. */
export const FALLBACK_DESTINATION = "C:\\Users\\Default\\Desktop\\Kestro Backups";

const EMPTY_OPTIONS: BackupOptions = {};

/** Step 4: where the backup goes and how it is made. */
export function BackupSettings({ config, onChange, onProblem }: BackupSettingsProps) {
  const options = config.options ?? EMPTY_OPTIONS;
  const destination = config.destination ?? "";

  const [cloudStatus, setCloudStatus] = useState<CloudStatus>("idle");
  const [cloudTestBusy, setCloudTestBusy] = useState(false);
  const [showPassword, setShowPassword] = useState(false);
  const [dateDrafts, setDateDrafts] = useState<DateDrafts>(NO_DATE_DRAFTS);

  const problem = dateFilterProblem(options, dateDrafts);
  useEffect(() => {
    onProblem?.(problem);
  }, [onProblem, problem]);
  useEffect(() => () => onProblem?.(null), [onProblem]);

  // Writers start from the options this screen was last given.
  const optionsRef = useRef(options);
  useLayoutEffect(() => {
    optionsRef.current = options;
  });
  noteOptions(onChange, options);

  // Answers and timers that come after the screen is gone change nothing on it.
  const mounted = useRef(true);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    mounted.current = true;
    const pending = timers.current;
    return () => {
      mounted.current = false;
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  const showStatus = useCallback((status: CloudStatus) => {
    if (mounted.current) setCloudStatus(status);
  }, []);

  /** Shows an outcome, then idle again after a while; that return is never called off by a later outcome. */
  const showOutcome = useCallback(
    (status: CloudStatus) => {
      showStatus(status);
      if (!mounted.current) return;
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        showStatus("idle");
      }, OUTCOME_SHOWN_MS);
      timers.current.add(timer);
    },
    [showStatus],
  );

  const writeOptions = useCallback(
    (next: BackupOptions) => {
      optionsRef.current = next;
      noteOptions(onChange, next);
      onChange({ options: next });
    },
    [onChange],
  );

  const writers: OptionWriters = {
    setOption: (key, value) => writeOptions(withOption(optionsRef.current, key, value)),
    setOptionField: (group, key, value) => writeOptions(withOptionField(optionsRef.current, group, key, value)),
  };

  const destinationRef = useRef(destination);
  useLayoutEffect(() => {
    destinationRef.current = destination;
  });

  // A non-empty folder is remembered at once: typed, picked or filled in.
  useEffect(() => rememberDestination(destination), [destination]);

  // The field never stays empty: shown empty, or left empty, it takes the last
  // folder used or, on a first run, the desktop's backup folder. While the
  // operator is in it, it may be empty, so a new path can be typed over the old.
  const fillEmptyDestination = useCallback(async () => {
    if (destinationRef.current !== "") return;
    const remembered = readLastDestination();
    if (remembered !== "") {
      onChange({ destination: remembered });
      return;
    }
    let folder: string;
    try {
      folder = await joinPath(await desktopFolder(), "Kestro Backups");
    } catch (err) {
      console.error("Failed to get desktop directory", err);
      folder = FALLBACK_DESTINATION;
    }
    // Typed or picked meanwhile, or the screen left: the answer is stale.
    if (mounted.current && destinationRef.current === "") onChange({ destination: folder });
  }, [onChange]);

  useEffect(() => {
    void fillEmptyDestination();
  }, [fillEmptyDestination]);

  const browse = useCallback(async () => {
    let picked: string | null;
    try {
      picked = await pickFolder({
        title: "Select Backup Destination Folder",
        defaultPath: destinationRef.current || "C:\\",
      });
    } catch (err) {
      console.error("Failed to pick a folder:", err);
      return;
    }
    if (mounted.current && typeof picked === "string" && picked !== "") onChange({ destination: picked });
  }, [onChange]);

  const testConnection = useCallback(async () => {
    setCloudTestBusy(true);
    setCloudStatus("idle");
    const outcome = await testCloudConnection(optionsRef.current);
    if (!mounted.current) return;
    setCloudTestBusy(false);
    showOutcome(outcome);
  }, [showOutcome]);

  const signIn = useCallback(() => {
    // Fixed for the whole sign-in, whatever is chosen while the browser is open.
    const provider = optionsRef.current.cloudProvider as SignInProvider;
    setCloudStatus("waiting");
    void startCloudSignIn(provider, onChange, optionsRef.current, {
      failed: () => showOutcome("error"),
      signedIn: () => showOutcome("success"),
      // Left shown until the operator tries again: nothing came back from the browser.
      gaveUp: () => {
        if (mounted.current) setCloudStatus((status) => (status === "waiting" ? "error" : status));
      },
    });
  }, [onChange, showOutcome]);

  return (
    <div className="flex h-full flex-col pt-4">
      <header className="mb-6 shrink-0">
        <h1 className="text-[20px] font-semibold text-[#1a1a1a]">Backup Settings</h1>
        <p className="mt-1 text-[#5c5c5c]">Configure export settings, scheduling, and destination.</p>
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto pr-2 pb-6">
        <div className="grid grid-cols-2 gap-2">
          <DestinationBox
            {...writers}
            destination={destination}
            options={options}
            cloudStatus={cloudStatus}
            cloudTestBusy={cloudTestBusy}
            onDestination={(folder) => onChange({ destination: folder })}
            onDestinationLeft={() => void fillEmptyDestination()}
            onBrowse={() => void browse()}
            onTest={() => void testConnection()}
            onSignIn={signIn}
          />
          <OptionBoxes
            {...writers}
            databaseType={config.databaseType}
            options={options}
            showPassword={showPassword}
            onToggleShowPassword={() => setShowPassword((shown) => !shown)}
            onDateDraft={(key, text) => setDateDrafts((drafts) => (drafts[key] === text ? drafts : { ...drafts, [key]: text }))}
          />
        </div>
      </div>
    </div>
  );
}
