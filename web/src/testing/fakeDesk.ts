// A stand-in for the shell's page scripts: `window.__DESK__.invoke` with a
// record of every call, answers that tests choose per command, the secret
// plugin, and the drag script's handling of presses on drag regions.
import type { ApiRequestArgs, ApiResponse } from "../types/records";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface DeskCall {
  cmd: string;
  args: Record<string, unknown>;
}

const MARK = "desk-secret:v1:";

function seal(text: string): string {
  return MARK + btoa(String.fromCharCode(...new TextEncoder().encode(text)));
}

function unseal(text: string): string {
  if (!text.startsWith(MARK)) throw "The text is not a protected secret";
  try {
    const bytes = Uint8Array.from(atob(text.slice(MARK.length)), (c) => c.charCodeAt(0));
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    throw "The protected secret was changed";
  }
}

export class FakeDesk {
  readonly calls: DeskCall[] = [];
  private readonly handlers = new Map<string, CommandHandler>();

  constructor() {
    for (const op of ["minimize", "toggle_maximize", "internal_toggle_maximize", "close", "start_dragging"]) {
      this.on(`plugin:window|${op}`, () => null);
    }
    this.on("plugin:secret|protect", (args) => seal(String(args.text)));
    this.on("plugin:secret|restore", (args) => unseal(String(args.text)));
  }

  /** Sets the answer of a command: a value, a promise, or a throw (which rejects). */
  on(cmd: string, handler: CommandHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Sets the backup service's answers as the shell's `api_request` hands them on. */
  onApi(handler: (args: ApiRequestArgs) => ApiResponse | Promise<ApiResponse>): this {
    return this.on("api_request", (args) => handler(args as unknown as ApiRequestArgs));
  }

  invoke = (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (!handler) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(args));
    } catch (err) {
      return Promise.reject(err);
    }
  };

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

export function installFakeDesk(): FakeDesk {
  const desk = new FakeDesk();
  window.__DESK__ = { invoke: desk.invoke };
  return desk;
}

/**
 * Acts like the shell's drag script: a left press directly on an element
 * marked as a drag region starts a move, the second press of a double press
 * toggles maximise instead. It listens in the capture phase, before the page
 * can stop the event, so only the marks decide.
 */
export function installDragScript(desk: FakeDesk): () => void {
  const onPress = (event: MouseEvent) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (!(target instanceof Element) || target.getAttribute("data-desk-drag-region") !== "true") return;
    void desk.invoke(event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging");
  };
  window.addEventListener("mousedown", onPress, true);
  return () => window.removeEventListener("mousedown", onPress, true);
}

/** A promise with its resolve at hand, for answers that arrive when the test says. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
