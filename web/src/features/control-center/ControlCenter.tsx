import { Calendar, Clock, Database, Eye, Play, Trash2, type LucideIcon } from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { API_BASE, apiFetch } from "../../lib/api";
import { askQuestion, messageBox } from "../../lib/desk";
import type { BackupRequest, BackupRun } from "../../types/records";
import { RunLogDetailDialog } from "./RunLogDetailDialog";
import { RunStatusBadge } from "./RunStatusBadge";
import {
  destinationOf,
  engineOf,
  formatText,
  isRunning,
  listOf,
  localDateTime,
  localRun,
  newRunId,
  scheduleLabel,
  scheduleName,
  scheduleShortLabel,
  scheduleText,
} from "./runRecords";

const MESSAGE_TITLE = "Backup Control Center";

/** How often the history is reloaded while a listed run is running, and an open running run's log. */
export const POLL_INTERVAL_MS = 2000;
/** The service lists a run posted with its id within this time. */
export const RUN_NOW_RELOAD_MS = 500;

function logsOf(body: unknown): string | null {
  if (typeof body !== "object" || body === null || Array.isArray(body)) return null;
  const logs = (body as { logs?: unknown }).logs;
  return typeof logs === "string" && logs !== "" ? logs : null;
}

/** Step 1: the saved schedules and the run history the backup service keeps. */
export function ControlCenter() {
  const [scheduleList, setScheduleList] = useState<BackupRequest[]>([]);
  const [runList, setRunList] = useState<BackupRun[]>([]);
  const [schedulesLoading, setSchedulesLoading] = useState(true);
  const [runsLoading, setRunsLoading] = useState(true);
  const [selectedRun, setSelectedRun] = useState<BackupRun | null>(null);
  const [runLogText, setRunLogText] = useState("Loading logs...");

  // Answers that come back after the screen has gone change nothing: a reload
  // scheduled by a Run Now is still sent after leaving, and a stop or removal
  // may be answered long after.
  const shown = useRef(false);

  const loadSchedules = useCallback(async () => {
    try {
      const res = await apiFetch(`${API_BASE}api/schedules`);
      if (res.ok) {
        const list = listOf<BackupRequest>(await res.json());
        if (shown.current) setScheduleList(list);
      }
    } catch (err) {
      console.error("Failed to fetch schedules", err);
    } finally {
      if (shown.current) setSchedulesLoading(false);
    }
  }, []);

  // Reloads are not serialised: each answer replaces the list when it arrives.
  const loadRuns = useCallback(async () => {
    try {
      const res = await apiFetch(`${API_BASE}api/backup/runs`);
      if (res.ok) {
        const list = listOf<BackupRun>(await res.json());
        if (shown.current) setRunList(list);
      }
    } catch (err) {
      console.error("Failed to fetch runs", err);
    } finally {
      if (shown.current) setRunsLoading(false);
    }
  }, []);

  useEffect(() => {
    shown.current = true;
    // Both set their state only when the answer has come.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    void loadSchedules();
    void loadRuns();
    return () => {
      shown.current = false;
    };
  }, [loadSchedules, loadRuns]);

  // Every replacement of the list restarts the timer, and only a list with a
  // running entry has one; a failing or non-2xx reload replaces nothing, so
  // the timer keeps retrying.
  useEffect(() => {
    if (!runList.some(isRunning)) return;
    const timer = setInterval(() => void loadRuns(), POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [runList, loadRuns]);

  useEffect(() => {
    if (!selectedRun) return;
    // Only this opening of the run-log dialog may set its text; an answer that
    // comes after another run was opened, or after the dialog closed, is dropped.
    let current = true;
    const id = selectedRun.id;
    const load = async () => {
      let text: string;
      try {
        const res = await apiFetch(`${API_BASE}api/logs/${id}`);
        text = res.ok ? (logsOf(await res.json()) ?? "No detailed logs found for this run.") : "Failed to fetch detailed logs.";
      } catch {
        text = "Could not reach backend to fetch logs.";
      }
      if (current) setRunLogText(text);
    };
    void load();
    // The run as it was when opened decides: a run that was running keeps its
    // log reloaded while the dialog stays open, even after it has ended.
    const timer = isRunning(selectedRun) ? setInterval(() => void load(), POLL_INTERVAL_MS) : undefined;
    return () => {
      if (timer !== undefined) clearInterval(timer);
      current = false;
    };
  }, [selectedRun]);

  const runNow = useCallback((entry: BackupRequest) => {
    const run = localRun(entry, newRunId(), new Date());
    setRunList((list) => [run, ...list]);
    apiFetch(`${API_BASE}api/backup?runId=${run.id}`, { method: "POST", body: JSON.stringify(entry) }).catch(
      (err: unknown) => console.error("Failed to trigger backup", err),
    );
    setTimeout(() => void loadRuns(), RUN_NOW_RELOAD_MS);
  }, [loadRuns]);

  const stopRun = useCallback(async (id: string) => {
    if (!(await askQuestion("Are you sure you want to stop this active backup process?", { title: MESSAGE_TITLE, kind: "warning" }))) {
      return;
    }
    try {
      const res = await apiFetch(`${API_BASE}api/backup/stop/${id}`, { method: "POST" });
      if (!shown.current) return;
      if (res.ok) {
        void loadRuns();
      } else {
        messageBox("Failed to cancel backup. It may have already finished.", { title: MESSAGE_TITLE, kind: "error" });
      }
    } catch (err) {
      console.error("Failed to cancel backup", err);
    }
  }, [loadRuns]);

  const removeSchedule = useCallback(async (entry: BackupRequest) => {
    const name = scheduleName(entry);
    const question = `Are you sure you want to remove the schedule for ${name}?`;
    if (!(await askQuestion(question, { title: MESSAGE_TITLE, kind: "warning" }))) return;
    try {
      const res = await apiFetch(`${API_BASE}api/schedules/${encodeURIComponent(name)}`, { method: "DELETE" });
      if (res.ok && shown.current) {
        setSchedulesLoading(true);
        void loadSchedules();
      }
    } catch (err) {
      console.error("Failed to delete schedule", err);
    }
  }, [loadSchedules]);

  return (
    <div className="flex h-full flex-col gap-2 overflow-auto pt-4">
      <header>
        <h1 className="text-[22px] font-bold text-[#1a1a1a]">Backup Control Center</h1>
        <p className="text-[#5c5c5c]">Manage configured backup schedules, monitor live executions, and view logs.</p>
      </header>

      <Panel title="Active Schedules" icon={Calendar} grow={0.8} minHeight={150}>
        {schedulesLoading ? (
          <CentredText>Loading schedules...</CentredText>
        ) : scheduleList.length === 0 ? (
          <EmptyList icon={Database} text="No active database backup schedules configured." />
        ) : (
          <Table headers={["Database", "Engine", "Schedule", "Destination", "Format"]}>
            <ScheduleRows list={scheduleList} onRun={runNow} onRemove={removeSchedule} />
          </Table>
        )}
      </Panel>

      <Panel title="Backup Activity & Run History" icon={Clock} grow={1.2} minHeight={280}>
        {runsLoading ? (
          <CentredText>Loading activity history...</CentredText>
        ) : runList.length === 0 ? (
          <EmptyList icon={Clock} text="No backup activities recorded yet." />
        ) : (
          <Table headers={["Database", "Start Time", "Trigger Type", "Status", "Progress / Message"]}>
            <WindowedRows
              items={runKeys(runList)}
              columns={6}
              row={([key, run]) => <RunRow key={key} run={run} onView={setSelectedRun} onStop={stopRun} />}
            />
          </Table>
        )}
      </Panel>

      {selectedRun && <RunLogDetailDialog run={selectedRun} logText={runLogText} onClose={() => setSelectedRun(null)} />}
    </div>
  );
}

const CELL = "px-3 py-2 align-middle";
// A little tighter than the history's rows, so that three schedules fit at the window's default size.
const SCHEDULE_CELL = "px-3 py-1.5 align-middle";

/**
 * Keys that stay with their run when runs are added before it: the id, and for an id that
 * the list holds more than once, which of its occurrences this is.
 */
function runKeys(list: BackupRun[]): [string, BackupRun][] {
  const seen = new Map<string, number>();
  return list.map((run) => {
    const id = String(run.id);
    const n = seen.get(id) ?? 0;
    seen.set(id, n + 1);
    return [n === 0 ? id : `${id}#${n}`, run];
  });
}

/** Each poll brings every run as a new object; a row is drawn again only when its run changed. */
function sameRun(a: BackupRun, b: BackupRun): boolean {
  const keys = Object.keys(a) as (keyof BackupRun)[];
  return keys.length === Object.keys(b).length && keys.every((k) => Object.is(a[k], b[k]));
}

/** Lists shorter than this are drawn whole; longer ones only around what their panel shows. */
export const WINDOWED_FROM = 100;
// Every drawn row is page work and memory: a row costs the page more than its cells suggest
// (its first draws run through the script engine's compilers), so the rows beyond each edge
// are few, and before the panel is laid out only enough are drawn to measure one.
const OVERSCAN_ROWS = 8;
const FIRST_DRAW_ROWS = 10;

/**
 * The rows of a long list that its scrolling panel shows, with some beyond each edge; empty rows
 * of the same height stand for the others, so the scroll bar and the position stay as with every
 * row drawn. A thousand runs drawn whole cost the page hundreds of megabytes.
 */
function WindowedRows<T>(props: { items: T[]; columns: number; row: (item: T, index: number) => ReactNode }) {
  const { items, columns, row } = props;
  const marker = useRef<HTMLTableRowElement>(null);
  const windowed = items.length >= WINDOWED_FROM;
  const [range, setRange] = useState({ from: 0, to: FIRST_DRAW_ROWS, height: 0 });

  useLayoutEffect(() => {
    if (!windowed) return;
    const top = marker.current;
    const area = top?.closest<HTMLElement>("[data-scroll-area]");
    if (!top || !area) return;
    const measure = () => {
      const drawn = top.nextElementSibling as HTMLElement | null;
      const height = drawn && !drawn.hasAttribute("aria-hidden") ? drawn.getBoundingClientRect().height : 0;
      if (height <= 0 || area.clientHeight <= 0) return; // not laid out: keep the rows drawn
      // Where the list's first row begins inside the scrolled content: the top spacer stands for it.
      const offset = top.getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop;
      const seen = area.scrollTop - offset;
      const from = Math.max(0, Math.floor(seen / height) - OVERSCAN_ROWS);
      const to = Math.min(items.length, Math.ceil((seen + area.clientHeight) / height) + OVERSCAN_ROWS);
      setRange((r) => (r.from === from && r.to === to && r.height === height ? r : { from, to, height }));
    };
    measure();
    area.addEventListener("scroll", measure, { passive: true });
    window.addEventListener("resize", measure);
    // The panel can get its size after the rows came (the window is still hidden when the
    // lists arrive at start), or change it without the window doing so.
    const sized = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    sized?.observe(area);
    return () => {
      area.removeEventListener("scroll", measure);
      window.removeEventListener("resize", measure);
      sized?.disconnect();
    };
  }, [windowed, items.length]);

  if (!windowed) return <>{items.map(row)}</>;
  const to = Math.min(items.length, range.to);
  const from = Math.min(range.from, to);
  const spacer = (rows: number) => (rows > 0 && range.height > 0 ? { height: rows * range.height } : { height: 0 });
  return (
    <>
      <tr ref={marker} aria-hidden="true" style={spacer(from)}>
        <td colSpan={columns} className="p-0" />
      </tr>
      {items.slice(from, to).map((item, i) => row(item, from + i))}
      <tr aria-hidden="true" style={spacer(items.length - to)}>
        <td colSpan={columns} className="p-0" />
      </tr>
    </>
  );
}

type ScheduleRowsProps = {
  list: BackupRequest[];
  onRun: (entry: BackupRequest) => void;
  onRemove: (entry: BackupRequest) => Promise<void>;
};

/** The schedules' rows, drawn again only when the list changes, not at each poll of the runs. */
const ScheduleRows = memo(function ScheduleRows({ list, onRun, onRemove }: ScheduleRowsProps) {
  return (
    <WindowedRows
      items={list}
      columns={6}
      row={(entry, index) => (
        <tr key={index} className="border-b border-[#f0f0f0] hover:bg-[#f9f9f9]">
          <td className={`${SCHEDULE_CELL} font-semibold text-[#1a1a1a]`}>
            <div className="max-w-[220px] truncate" title={scheduleLabel(entry)}>
              {scheduleShortLabel(entry)}
            </div>
          </td>
          <td className={`${SCHEDULE_CELL} whitespace-nowrap text-[#5c5c5c]`}>{engineOf(entry)}</td>
          <td className={`${SCHEDULE_CELL} whitespace-nowrap font-medium text-[#005fb8]`}>{scheduleText(entry)}</td>
          <td className={`${SCHEDULE_CELL} text-[#5c5c5c]`}>
            <div className="max-w-[200px] truncate" title={destinationOf(entry)}>
              {destinationOf(entry)}
            </div>
          </td>
          <td className={`${SCHEDULE_CELL} whitespace-nowrap`}>{formatText(entry)}</td>
          <td className={`${SCHEDULE_CELL} text-center`}>
            <div className="flex items-center justify-center gap-2">
              <button
                type="button"
                title="Run this backup config now"
                aria-label={`Run Now ${scheduleLabel(entry)}`}
                className="flex cursor-pointer items-center gap-1 rounded bg-[#005fb8] px-2 py-0.5 text-[12px] font-semibold whitespace-nowrap text-white hover:bg-[#004b93]"
                onClick={() => onRun(entry)}
              >
                <Play size={12} fill="white" aria-hidden="true" />
                Run Now
              </button>
              <button
                type="button"
                title="Remove Schedule"
                aria-label={`Remove Schedule ${scheduleLabel(entry)}`}
                className="cursor-pointer rounded p-1 text-[#b91c1c] hover:bg-[#fee2e2]"
                onClick={() => void onRemove(entry)}
              >
                <Trash2 size={15} aria-hidden="true" />
              </button>
            </div>
          </td>
        </tr>
      )}
    />
  );
});

type RunRowProps = { run: BackupRun; onView: (run: BackupRun) => void; onStop: (id: string) => void };

const RunRow = memo(
  function RunRow({ run, onView, onStop }: RunRowProps) {
    // The buttons of every row are named after their run, so each has a name of its own.
    const which = `${run.databaseName} started ${localDateTime(run.startTime)}`;
    return (
      <tr className="border-b border-[#f0f0f0] hover:bg-[#f9f9f9]">
        <td className={`${CELL} font-semibold text-[#1a1a1a]`}>{run.databaseName}</td>
        <td className={`${CELL} text-[#5c5c5c]`}>{localDateTime(run.startTime)}</td>
        <td className={`${CELL} text-[#5c5c5c]`}>{run.type}</td>
        <td className={CELL}>
          <RunStatusBadge status={String(run.status ?? "")} />
        </td>
        <td className={CELL}>{isRunning(run) ? <RunProgress run={run} /> : <RunMessage run={run} />}</td>
        <td className={`${CELL} text-center`}>
          <div className="flex items-center justify-center gap-2">
            <button
              type="button"
              title="View run details"
              aria-label={`View run details of ${which}`}
              className="cursor-pointer rounded p-1 text-[#0369a1] hover:bg-[#e0f2fe]"
              onClick={() => onView(run)}
            >
              <Eye size={15} aria-hidden="true" />
            </button>
            {isRunning(run) && (
              <button
                type="button"
                title="Force Stop Backup Process"
                aria-label={`STOP ${which}`}
                className="cursor-pointer text-[11px] font-bold text-[#b91c1c]"
                onClick={() => void onStop(run.id)}
              >
                STOP
              </button>
            )}
          </div>
        </td>
      </tr>
    );
  },
  (a, b) => a.onView === b.onView && a.onStop === b.onStop && sameRun(a.run, b.run),
);

function Panel(props: { title: string; icon: LucideIcon; grow: number; minHeight: number; children: ReactNode }) {
  const Icon = props.icon;
  return (
    <section
      aria-label={props.title}
      className="modern-panel flex flex-col"
      style={{ flex: `${props.grow} 1 0px`, minHeight: props.minHeight }}
    >
      <div className="flex shrink-0 items-center gap-2 border-b border-[#e5e5e5] bg-[#fafafa] px-4 py-2.5">
        <Icon size={18} color="#005fb8" aria-hidden="true" />
        <h2 className="font-semibold text-[#1a1a1a]">{props.title}</h2>
      </div>
      <div className="min-h-0 flex-1 overflow-auto" data-scroll-area>
        {props.children}
      </div>
    </section>
  );
}

function Table({ headers, children }: { headers: string[]; children: ReactNode }) {
  return (
    <table className="w-full border-collapse text-left text-[13px]">
      <thead>
        <tr className="border-b border-[#e5e5e5] bg-[#fcfcfc] text-[#5c5c5c]">
          {headers.map((h) => (
            <th key={h} className="px-3 py-2 font-semibold whitespace-nowrap">
              {h}
            </th>
          ))}
          <th className="px-3 py-2 text-center font-semibold">Actions</th>
        </tr>
      </thead>
      <tbody>{children}</tbody>
    </table>
  );
}

function CentredText({ children }: { children: ReactNode }) {
  return <div className="flex h-full items-center justify-center p-6 text-[#5c5c5c]">{children}</div>;
}

function EmptyList({ icon: Icon, text }: { icon: LucideIcon; text: string }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-6">
      <Icon size={24} color="#cccccc" aria-hidden="true" data-testid="empty-icon" />
      <p className="text-[14px] text-[#5c5c5c]">{text}</p>
    </div>
  );
}

function RunProgress({ run }: { run: BackupRun }) {
  const progress = Number(run.progress) || 0;
  return (
    <div className="max-w-[200px]">
      <div className="flex justify-between gap-2 text-[11px] font-semibold text-[#5c5c5c]">
        <span className="max-w-[130px] truncate">{run.details}</span>
        <span>{progress}%</span>
      </div>
      <div className="mt-1 h-[6px] overflow-hidden rounded-full bg-[#f3f4f6]">
        <div
          role="progressbar"
          aria-valuenow={progress}
          aria-valuemin={0}
          aria-valuemax={100}
          className="run-progress h-full bg-[#005fb8]"
          style={{ "--run-done": Math.min(100, Math.max(0, progress)) / 100 } as CSSProperties}
        />
      </div>
    </div>
  );
}

function RunMessage({ run }: { run: BackupRun }) {
  return (
    <div className="max-w-[280px] truncate text-[#5c5c5c]" title={run.details}>
      {run.details}
    </div>
  );
}
