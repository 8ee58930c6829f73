// The page reaches the back end only through the bridge object that the
// webview shell (or, in tests and development, the mock bridge) puts on
// `window.__QUELMAR_IPC__` before the page's scripts run.

export interface IpcEvent<T = unknown> {
  event: string;
  payload: T;
}

export type UnlistenFn = () => void;

/** A channel handed to a command as an argument; the back end sends it messages in order. */
export interface IpcChannel<T = unknown> {
  onmessage: ((message: T) => void) | null;
}

export interface IpcBridge {
  /** Resolves with the command's answer, rejects with the raw wire error value. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen<T = unknown>(event: string, callback: (event: IpcEvent<T>) => void): Promise<UnlistenFn>;
  Channel: new <T = unknown>() => IpcChannel<T>;
}

declare global {
  interface Window {
    __QUELMAR_IPC__?: IpcBridge;
  }
}

export function bridge(): IpcBridge {
  const b = window.__QUELMAR_IPC__;
  if (!b) throw new Error("The IPC bridge is not available");
  return b;
}

export function newChannel<T>(onMessage: (message: T) => void): IpcChannel<T> {
  const channel = new (bridge().Channel)<T>();
  channel.onmessage = onMessage;
  return channel;
}
