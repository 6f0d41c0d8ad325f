import type { ApiFetchResponse, ApiResponse } from "../types/records";
import { invoke } from "./desk";

/**
 * Callers write their addresses against the development server's address
 * (`${API_BASE}api/logs`), so the same calls read naturally in a browser tab;
 * inside the shell `apiFetch` strips it and hands the bare endpoint on.
 */
export const API_BASE = "http://localhost:5000/";

export interface ApiFetchInit {
  /** "GET" when absent or empty; passed on as given (the shell upper-cases it). */
  method?: string;
  /** A text is sent as it is, any other value as JSON text; a false-like value sends no body. */
  body?: unknown;
  /** Accepted for the look of a fetch call; the shell sets the content type itself. */
  headers?: Record<string, string>;
}

export function toEndpoint(address: string): string {
  let endpoint = address.startsWith(API_BASE) ? address.slice(API_BASE.length) : address;
  // Only one "/" goes here; the shell strips any further ones.
  if (endpoint.startsWith("/")) endpoint = endpoint.slice(1);
  return endpoint;
}

export function toBody(body: unknown): string | null {
  if (!body) return null;
  if (typeof body === "string") return body;
  return JSON.stringify(body);
}

function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

function isApiResponse(value: unknown): value is ApiResponse {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as ApiResponse).status === "number" &&
    typeof (value as ApiResponse).body === "string"
  );
}

function makeResponse({ status, body }: ApiResponse): ApiFetchResponse {
  return {
    ok: status >= 200 && status <= 299,
    status,
    json: async () => {
      try {
        return JSON.parse(body) as unknown;
      } catch {
        return null;
      }
    },
    text: async () => body,
  };
}

/** Sends one request to the backup service through the shell's `api_request` command. */
export async function apiFetch(address: string, init: ApiFetchInit = {}): Promise<ApiFetchResponse> {
  const args = {
    endpoint: toEndpoint(address),
    method: init.method ? init.method : "GET",
    body: toBody(init.body),
  };
  let reply: unknown;
  try {
    reply = await invoke<unknown>("api_request", args);
    if (!isApiResponse(reply)) throw new Error("The shell's answer to api_request is not a status and a body");
  } catch (reason) {
    console.error("IPC API Proxy Error:", reason);
    throw new Error(errorText(reason), { cause: reason });
  }
  return makeResponse(reply);
}
