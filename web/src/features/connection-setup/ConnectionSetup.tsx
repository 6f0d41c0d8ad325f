import { ChevronDown } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { StepHeading } from "../../components/StepHeading";
import { useMoreBelow } from "../../components/useMoreBelow";
import { API_BASE, apiFetch } from "../../lib/api";
import { readSavedProfiles } from "../../lib/savedProfiles";
import type { BackupConfig, ConnectionConfig, ConnectionDetails, StatusMessage } from "../../types/records";
import { noteConnectionEdit } from "./connectionActions";
import { ConnectionForm, type SetDetail } from "./ConnectionForms";
import { engineIcon, engineList } from "./engines";

export interface ConnectionSetupProps {
  config: BackupConfig;
  statusMsg: StatusMessage | null;
  /** Merges the reported fields; the frame then clears the status line and "Next". */
  onChange: (changes: Partial<BackupConfig>) => void;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function profileOfKind(list: readonly ConnectionConfig[], kind: string): ConnectionConfig | undefined {
  return list.find((profile) => profile.databaseType === kind);
}

/** A profile as form values: every key but its kind. */
function detailsOf(profile: ConnectionConfig): ConnectionDetails {
  const { databaseType: _kind, ...details } = profile;
  return details;
}

function hasNoKeys(details: ConnectionDetails | undefined): boolean {
  return Object.keys(details ?? {}).length === 0;
}

/** An image that fails to load is hidden; the name beside it stays. */
function EngineImage({ src, alt }: { src: string; alt: string }) {
  const [failed, setFailed] = useState(false);
  if (failed) return null;
  return (
    <img src={src} alt={alt} className="h-7 w-7 shrink-0 object-contain" onError={() => setFailed(true)} />
  );
}

/** Step 2. */
export function ConnectionSetup({ config, statusMsg, onChange }: ConnectionSetupProps) {
  const details = config.connectionDetails ?? {};

  // The profiles a click on a kind refills from when local storage holds no list.
  const savedProfiles = useRef<ConnectionConfig[]>([]);
  // Two edits may be reported before the frame renders again; the second must build on the first.
  const latestDetails = useRef<ConnectionDetails>(details);
  useLayoutEffect(() => {
    latestDetails.current = details;
  });
  // Counts the operator's own changes, so a refill that arrives late never overwrites one.
  const operatorChanges = useRef(0);
  // Only the latest click on a kind may report; an earlier one still reading storage is stale.
  const lastClick = useRef(0);
  const shown = useRef(false);

  const report = useCallback(
    (changes: Partial<BackupConfig>) => {
      if (changes.connectionDetails) latestDetails.current = changes.connectionDetails;
      noteConnectionEdit();
      onChange(changes);
    },
    [onChange],
  );

  const setDetail: SetDetail = (key, value) => {
    operatorChanges.current += 1;
    report({ connectionDetails: { ...latestDetails.current, [key]: value } });
  };

  const selectEngine = async (name: string) => {
    operatorChanges.current += 1;
    const click = ++lastClick.current;
    let stored: ConnectionConfig[] | null = null;
    try {
      stored = await readSavedProfiles();
    } catch (err) {
      console.error("Could not read the saved credentials:", err);
    }
    if (!shown.current || click !== lastClick.current) return;
    const list = stored ?? savedProfiles.current;
    savedProfiles.current = list;
    const profile = profileOfKind(list, name);
    report({ databaseType: name, connectionDetails: profile ? detailsOf(profile) : {} });
  };

  // loadSavedProfiles: judged on the kind and the details as they are when the screen is shown.
  useEffect(() => {
    shown.current = true;
    let cancelled = false;
    const kind = config.databaseType;
    const wasEmpty = hasNoKeys(config.connectionDetails);
    const changesAtShow = operatorChanges.current;
    const refill = (list: readonly ConnectionConfig[]) => {
      if (!wasEmpty || cancelled || operatorChanges.current !== changesAtShow) return;
      const profile = profileOfKind(list, kind);
      if (profile) report({ databaseType: kind, connectionDetails: detailsOf(profile) });
    };

    void (async () => {
      let local: ConnectionConfig[] = [];
      try {
        local = (await readSavedProfiles()) ?? [];
      } catch (err) {
        console.error("Could not read the saved credentials:", err);
      }
      if (cancelled) return;
      savedProfiles.current = local;
      refill(local);

      try {
        const res = await apiFetch(`${API_BASE}api/credentials`);
        // Read whatever the status: a refusal that still carries the list is used all the same.
        const reply = await res.json();
        if (cancelled || !Array.isArray(reply) || reply.length === 0 || local.length > 0) return;
        const list = reply.filter(isRecord) as unknown as ConnectionConfig[];
        savedProfiles.current = list;
        refill(list);
      } catch (err) {
        console.error("Could not load saved credentials:", err);
      }
    })();

    return () => {
      cancelled = true;
      shown.current = false;
    };
    // Once per showing of the screen, on the configuration it was shown with.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const icon = engineIcon(config.databaseType);
  // The list is longer than its panel at the window's default size: the
  // kinds at its end must not hide below the fold without a sign of them.
  const engineBox = useRef<HTMLDivElement>(null);
  const { moreBelow, onScroll } = useMoreBelow(engineBox);

  return (
    <div className="flex h-full flex-col">
      <StepHeading
        title="Connection Setup"
        subtitle="Select your database engine and provide connection credentials."
      />
      <div className="flex min-h-0 flex-1 gap-6">
        <aside className="modern-panel flex w-[14rem] shrink-0 flex-col">
          <h2 className="border-b border-[#e5e5e5] px-4 py-3 font-semibold text-[#1a1a1a]">Select Engine</h2>
          <div className="relative flex min-h-0 flex-1 flex-col">
            <div ref={engineBox} onScroll={onScroll} className="min-h-0 flex-1 overflow-y-auto p-2">
              {engineList.map((engine) => {
                const selected = engine.name === config.databaseType;
                return (
                  <button
                    key={engine.name}
                    type="button"
                    aria-label={engine.name}
                    aria-pressed={selected}
                    className={`modern-list-item flex w-full items-center gap-3 text-left${selected ? " selected" : ""}`}
                    onClick={() => void selectEngine(engine.name)}
                  >
                    <EngineImage src={engine.icon} alt={engine.name} />
                    <span>{engine.name}</span>
                  </button>
                );
              })}
            </div>
            {moreBelow && (
              <div
                data-testid="more-engines"
                aria-hidden="true"
                className="pointer-events-none absolute inset-x-0 bottom-0 flex h-10 items-end justify-center bg-linear-to-t from-white to-transparent pb-1 text-[#5c5c5c]"
              >
                <ChevronDown size={16} />
              </div>
            )}
          </div>
        </aside>

        <section
          aria-label="Connection form"
          className="flex min-w-0 flex-1 flex-col overflow-y-auto rounded-lg border border-[#d1d1d1] bg-[#fafafa]"
        >
          <header className="flex shrink-0 items-center gap-3 border-b border-[#e5e5e5] bg-white px-6 py-4">
            {icon && <EngineImage key={icon} src={icon} alt={config.databaseType} />}
            <h2 className="text-[16px] font-semibold text-[#1a1a1a]">{config.databaseType} Configuration</h2>
          </header>
          <div className="p-6">
            <ConnectionForm
              databaseType={config.databaseType}
              details={details}
              statusMsg={statusMsg}
              setDetail={setDetail}
            />
            {statusMsg && (
              <p
                role="status"
                className={`mt-6 text-[13px] font-semibold ${
                  statusMsg.type === "success" ? "text-[#107c10]" : "text-[#d13438]"
                }`}
              >
                {statusMsg.text}
              </p>
            )}
          </div>
        </section>
      </div>
    </div>
  );
}
