import { errorCodes, type ErrorCode, type SettingsTransactionError } from "./wire";

function textOf(raw: unknown): string {
  if (typeof raw === "string") return raw;
  if (raw instanceof Error) return raw.message;
  if (raw && typeof raw === "object" && typeof (raw as { message?: unknown }).message === "string") {
    return (raw as { message: string }).message;
  }
  try {
    return JSON.stringify(raw) ?? String(raw);
  } catch {
    return String(raw);
  }
}

/**
 * A failed back-end command. `raw` is the error exactly as it came over the
 * wire: a message string, `{code, message}` for coded errors, or the settings
 * transaction object of `settings_set_with_proxy_secrets`.
 */
export class BackendError extends Error {
  readonly command: string;
  readonly raw: unknown;

  constructor(command: string, raw: unknown) {
    super(textOf(raw));
    this.name = "BackendError";
    this.command = command;
    this.raw = raw;
  }

  /** The error code when the wire error is a coded one with a known code. */
  get code(): ErrorCode | null {
    return codeOf(this.raw);
  }

  /** The settings transaction failure, when the wire error is one. */
  get settingsTransaction(): SettingsTransactionError | null {
    const raw = this.raw as Partial<SettingsTransactionError> | null;
    if (!raw || typeof raw !== "object" || typeof raw.message !== "string") return null;
    if (raw.kind === "saveFailed") return { kind: "saveFailed", message: raw.message };
    if (raw.kind === "rollbackFailed" && Array.isArray(raw.rollbackErrors)) {
      return { kind: "rollbackFailed", message: raw.message, rollbackErrors: raw.rollbackErrors.map(String) };
    }
    return null;
  }
}

function codeOf(raw: unknown): ErrorCode | null {
  if (!raw || typeof raw !== "object") return null;
  const code = (raw as { code?: unknown }).code;
  return typeof code === "string" && (errorCodes as readonly string[]).includes(code) ? (code as ErrorCode) : null;
}

export interface ErrorInfo {
  code: ErrorCode | null;
  message: string;
}

/**
 * Reads any failure of a command call: an object with a text `message` gives
 * that message and its code when the code is a known one; anything else gives
 * its text form and no code.
 */
export function toErrorInfo(error: unknown): ErrorInfo {
  const raw = error instanceof BackendError ? error.raw : error;
  if (raw && typeof raw === "object" && typeof (raw as { message?: unknown }).message === "string") {
    return { code: codeOf(raw), message: (raw as { message: string }).message };
  }
  return { code: null, message: textOf(raw) };
}

/** The failure as one line of text, for alerts and logs. */
export function errorText(error: unknown): string {
  return toErrorInfo(error).message;
}
