import { describe, expect, it, vi } from "vitest";
import type { BackupProgressEvent } from "../../types/records";
import { applyProgressEvent, failRun, initialRunState, readProgressStream, type RunState } from "./progressStream";
import { streamOf } from "./streamFixture";

async function eventsOf(chunks: (string | Uint8Array)[]): Promise<BackupProgressEvent[]> {
  const events: BackupProgressEvent[] = [];
  await readProgressStream(streamOf(chunks), (event) => events.push(event));
  return events;
}

const euro = new TextEncoder().encode('data: {"status":"€ 5"}\n');

describe("readProgressStream", () => {
  it.each<[string, (string | Uint8Array)[], BackupProgressEvent[]]>([
    ["one event a line", ['data: {"progress":10}\ndata: {"progress":20}\n'], [{ progress: 10 }, { progress: 20 }]],
    ["lines ended by CR LF", ['data: {"progress":10}\r\ndata: {"status":"a"}\r\n'], [{ progress: 10 }, { status: "a" }]],
    ["a line split between two reads", ['data: {"prog', 'ress":42,"status":"half"}\n'], [{ progress: 42, status: "half" }]],
    ["a line split right before its line feed", ['data: {"progress":5}', "\n"], [{ progress: 5 }]],
    ["a last line without a line feed", ['data: {"progress":1}\ndata: {"isComplete":true}'], [{ progress: 1 }, { isComplete: true }]],
    ["a character whose bytes are split between reads", [euro.slice(0, 18), euro.slice(18)], [{ status: "€ 5" }]],
    ["bytes that are no UTF-8", [new Uint8Array([...new TextEncoder().encode('data: {"status":"a'), 0xff, ...new TextEncoder().encode('b"}\n')])], [{ status: "a\uFFFDb" }]],
    ["data: without its blank, other fields and blank lines skipped", ['data:{"progress":9}\nevent: progress\nid: 3\n\n: note\ndata: {"progress":11}\n'], [{ progress: 11 }]],
    ["white space around the payload, an empty payload", ['data:    {"progress":3}   \ndata: \ndata:    \r\n'], [{ progress: 3 }]],
    ["lines never joined into one event", ['data: {"progress":\ndata: 7}\ndata: {"progress":8}\n'], [{ progress: 8 }]],
    ["a payload that is JSON but no object reads as an event without keys", ["data: null\ndata: 42\n"], [{}, {}]],
    ["many events in one read, one event over many reads", ['data: {"progress":1}\ndata: {"pro', "gress", '":2}\n'], [{ progress: 1 }, { progress: 2 }]],
  ])("%s", async (_name, chunks, expected) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await eventsOf(chunks)).toEqual(expected);
  });

  it("logs a payload that is no JSON and goes on reading", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await eventsOf(["data: {not json}\n", 'data: {"progress":50}\n'])).toEqual([{ progress: 50 }]);
    expect(log).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledWith("Error parsing SSE data:", expect.any(SyntaxError));
  });

  it("hands each event on as soon as its line is complete, before the stream ends", async () => {
    let controller!: ReadableStreamDefaultController<Uint8Array>;
    const stream = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
    const events: BackupProgressEvent[] = [];
    const reading = readProgressStream(stream, (event) => events.push(event));
    controller.enqueue(new TextEncoder().encode('data: {"progress":30}\ndata: {"prog'));
    await vi.waitFor(() => expect(events).toEqual([{ progress: 30 }]));
    controller.enqueue(new TextEncoder().encode('ress":60}\n'));
    await vi.waitFor(() => expect(events).toEqual([{ progress: 30 }, { progress: 60 }]));
    controller.close();
    await reading;
    expect(events).toHaveLength(2);
  });

  it("fails with the read's error when the connection breaks", async () => {
    const stream = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(new TextEncoder().encode('data: {"progress":10}\n'));
        controller.error(new TypeError("network connection was lost"));
      },
    });
    const events: BackupProgressEvent[] = [];
    await expect(readProgressStream(stream, (e) => events.push(e))).rejects.toThrow("network connection was lost");
  });
});

describe("applyProgressEvent", () => {
  const working: RunState = { runProgress: 40, runStatus: "Exporting orders", runComplete: false, runFailed: false };

  it.each<[string, RunState, BackupProgressEvent, RunState]>([
    ["an event with progress and status", working, { progress: 70, status: "Compressing" }, { ...working, runProgress: 70, runStatus: "Compressing" }],
    ["neither progress nor status: the bar drops to 0", working, {}, { ...working, runProgress: 0, runStatus: "Processing..." }],
    ["an empty status", working, { progress: 0, status: "" }, { ...working, runProgress: 0, runStatus: "Processing..." }],
    ["values of the wrong type", working, { progress: "80", status: 5 } as unknown as BackupProgressEvent, { ...working, runProgress: 0, runStatus: "Processing..." }],
    ["isComplete", working, { progress: 100, status: "Finished", isComplete: true }, { runProgress: 100, runStatus: "Finished", runComplete: true, runFailed: false }],
    ["isError keeps the event's progress", working, { progress: 35, status: "Disk full", isError: true }, { runProgress: 35, runStatus: "Disk full", runComplete: false, runFailed: true }],
    ["false flags clear nothing", { ...working, runComplete: true }, { progress: 10, isComplete: false, isError: false }, { runProgress: 10, runStatus: "Processing...", runComplete: true, runFailed: false }],
    ["an error after completion sets both", { ...working, runComplete: true }, { status: "late", isError: true }, { runProgress: 0, runStatus: "late", runComplete: true, runFailed: true }],
  ])("%s", (_name, before, event, after) => {
    expect(applyProgressEvent(before, event)).toEqual(after);
  });

  it("a failure fills the bar and prefixes its text", () => {
    expect(failRun(initialRunState, "Failed to fetch")).toEqual({
      runProgress: 100,
      runStatus: "Backup failed: Failed to fetch",
      runComplete: false,
      runFailed: true,
    });
  });
});
