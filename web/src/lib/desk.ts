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
