// The page's only way into the desktop shell. Every shell command the page
// uses goes through `invoke` below, so a fake of `window.__DESK__` in tests
// sees the whole conversation.

export interface DeskGlobal {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __DESK__?: DeskGlobal;
  }
}

/**
 * Calls a shell command. Resolves with its JSON value; rejects with the shell's
 * error text (a plain string), as the shell itself does.
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const desk = window.__DESK__;
  if (!desk || typeof desk.invoke !== "function") {
    return Promise.reject(`Command ${cmd} is unavailable: the page is not running inside the desktop shell`);
  }
  try {
    return Promise.resolve(desk.invoke(cmd, args)) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

/** Window operations on the page's own window. Their results are ignored by every caller. */
export const windowCommands = {
  minimize: () => invoke<null>("plugin:window|minimize"),
  toggleMaximize: () => invoke<null>("plugin:window|toggle_maximize"),
  close: () => invoke<null>("plugin:window|close"),
};

/** How a native message box presents itself; the shell picks its defaults for what is left out. */
export interface MessageBoxOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
}

function messageArgs(text: string, options: MessageBoxOptions): Record<string, unknown> {
  const args: Record<string, unknown> = { message: text };
  if (options.title !== undefined) args.title = options.title;
  if (options.kind !== undefined) args.kind = options.kind;
  return args;
}

/**
 * Tells the operator something in a native message box. The page goes on at
 * once; a box the shell could not show is only noted on the console.
 */
export function messageBox(text: string, options: MessageBoxOptions = {}): void {
  invoke("plugin:dialog|message", messageArgs(text, options)).catch((err: unknown) => {
    console.error("Could not show a message box:", err);
  });
}

/**
 * Asks an OK/Cancel question in a native message box and waits for the answer.
 * Resolves true only for OK: Cancel, a closed box and a box that could not be
 * shown all leave the action undone.
 */
export async function askQuestion(text: string, options: MessageBoxOptions = {}): Promise<boolean> {
  try {
    const answer = await invoke<unknown>("plugin:dialog|message", { ...messageArgs(text, options), buttons: "OkCancel" });
    return answer === true;
  } catch (err) {
    console.error("Could not ask a question:", err);
    return false;
  }
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

/**
 * The native save-file picker, given only the options that are set. Resolves
 * with the chosen full path, or null when the operator cancels; rejects with
 * the shell's error text when the picker fails.
 */
export async function pickSaveFile(options: {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}): Promise<string | null> {
  const args: Record<string, unknown> = {};
  if (options.title !== undefined) args.title = options.title;
  if (options.defaultPath !== undefined) args.defaultPath = options.defaultPath;
  if (options.filters !== undefined) args.filters = options.filters;
  const chosen = await invoke<unknown>("plugin:dialog|save", args);
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

/** The attribute by which the shell's drag script recognises a drag region. */
export const DRAG_REGION_ATTRIBUTE = "data-desk-drag-region";

/** The mark with which every text protected by the shell begins. */
export const PROTECTED_MARK = "desk-secret:v1:";

export function isProtected(text: string): boolean {
  return text.startsWith(PROTECTED_MARK);
}

/** Protects a secret for the current user. Rejects unless the shell hands back a marked text. */
export async function protectSecret(text: string): Promise<string> {
  const sealed = await invoke<unknown>("plugin:secret|protect", { text });
  // Anything but a marked text would end up in storage as it is, possibly in the clear.
  if (typeof sealed !== "string" || !isProtected(sealed)) {
    throw new Error("The shell did not return a protected text");
  }
  return sealed;
}

/** Restores a secret protected by `protectSecret`. */
export async function restoreSecret(text: string): Promise<string> {
  const clear = await invoke<unknown>("plugin:secret|restore", { text });
  if (typeof clear !== "string") {
    throw new Error("The shell did not return a restored text");
  }
  return clear;
}

/**
 * The backup service's loopback port and token. Rejects when the shell's answer
 * is not a usable pair, so a caller never sends to port "undefined".
 */
export async function getApiConfig(): Promise<{ port: number; token: string }> {
  const reply = await invoke<unknown>("get_api_config");
  const { port, token } = (reply ?? {}) as { port?: unknown; token?: unknown };
  if (typeof port !== "number" || !Number.isInteger(port) || port < 1 || port > 65535 || typeof token !== "string") {
    throw new Error("The shell's answer to get_api_config is not a port and a token");
  }
  return { port, token };
}

/** Opens a web address in the default browser, or a "mailto:" address in the default mail program. */
export function openExternal(path: string): Promise<null> {
  return invoke<null>("plugin:shell|open", { path });
}

/** The native folder picker. Resolves with the chosen folder, or null when the operator cancels. */
export function pickFolder(options: { title: string; defaultPath: string }): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|open", {
    directory: true,
    multiple: false,
    title: options.title,
    defaultPath: options.defaultPath,
  });
}

/**
 * The native open-file picker for one file. Resolves with the chosen file's
 * path, or null when the operator cancels; rejects with the shell's error
 * text when the picker fails.
 */
export async function pickFile(options: { title: string; defaultPath?: string; filters: FileFilter[] }): Promise<string | null> {
  const args: Record<string, unknown> = { directory: false, multiple: false, title: options.title, filters: options.filters };
  if (options.defaultPath) args.defaultPath = options.defaultPath;
  const chosen = await invoke<unknown>("plugin:dialog|open", args);
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

/** The absolute path of the current user's desktop folder. */
export function desktopFolder(): Promise<string> {
  return invoke<string>("plugin:path|resolve_directory", { directory: "desktop" });
}

/** Joins path pieces with the platform's separator. */
export function joinPath(...paths: string[]): Promise<string> {
  return invoke<string>("plugin:path|join", { paths });
}
