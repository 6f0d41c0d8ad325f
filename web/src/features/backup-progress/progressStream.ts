import type { BackupProgressEvent } from "../../types/records";

/** What the dialog shows of one opening's work. */
export interface RunState {
  runProgress: number;
  runStatus: string;
  runComplete: boolean;
  runFailed: boolean;
}

export const INITIAL_STATUS = "Initializing backup...";

export const initialRunState: RunState = {
  runProgress: 0,
  runStatus: INITIAL_STATUS,
  runComplete: false,
  runFailed: false,
};

const DATA_PREFIX = "data: ";

/**
 * One line of the run's answer. Only "data: " lines carry an event, each line
 * an event of its own; a payload that is no JSON is logged and skipped so that
 * one bad line does not end a run that is still going.
 */
function handleLine(line: string, onEvent: (event: BackupProgressEvent) => void) {
  if (!line.startsWith(DATA_PREFIX)) return;
  const payload = line.slice(DATA_PREFIX.length).trim();
  if (payload === "") return;
  let parsed: unknown;
  try {
    parsed = JSON.parse(payload);
  } catch (err) {
    console.error("Error parsing SSE data:", err);
    return;
  }
  // A payload that parses to something other than an object (null, a number)
  // is read as an event without keys, as replies without keys are elsewhere.
  onEvent(typeof parsed === "object" && parsed !== null ? (parsed as BackupProgressEvent) : {});
}

/**
 * Reads the run's answer to its end, handing each complete line's event on as
 * soon as the line is whole. One decoder serves the whole stream, so a
 * character whose bytes are split between two reads comes out whole, and the
 * text after the last line feed waits for the next read.
 */
export async function readProgressStream(
  body: ReadableStream<Uint8Array>,
  onEvent: (event: BackupProgressEvent) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  const handleComplete = () => {
    const lines = buffer.split("\n");
    buffer = lines.pop() ?? "";
    for (const line of lines) handleLine(line, onEvent);
  };
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    buffer += decoder.decode(value, { stream: true });
    handleComplete();
  }
  buffer += decoder.decode();
  handleComplete();
  if (buffer !== "") handleLine(buffer, onEvent);
}

/** The state after one event. Events after a flag was set still move the bar and the text. */
export function applyProgressEvent(state: RunState, event: BackupProgressEvent): RunState {
  const progress = typeof event.progress === "number" && Number.isFinite(event.progress) ? event.progress : 0;
  const status = typeof event.status === "string" && event.status !== "" ? event.status : "Processing...";
  return {
    runProgress: progress,
    runStatus: status,
    runComplete: state.runComplete || event.isComplete === true,
    runFailed: state.runFailed || event.isError === true,
  };
}

/** Every failure ends the same way: a full bar and the failure's text. */
export function failRun(state: RunState, text: string): RunState {
  return { ...state, runFailed: true, runStatus: "Backup failed: " + text, runProgress: 100 };
}
