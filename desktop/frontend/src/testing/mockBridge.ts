// A fake of the webview shell's bridge with the same global API and the
// back end's wire shapes. Tests script it per command; arguments and answers
// cross it as JSON (channels excepted), as they would over the real bridge.

import type { IpcBridge, IpcChannel, IpcEvent, UnlistenFn } from "../ipc/bridge";
import type { WireName } from "./catalogue";

export type MockHandler = (args: Record<string, unknown>, bridge: MockBridge) => unknown;

/** Handlers by command or shell-operation name: the compiler refuses a name the page does not send. */
export type MockHandlers = Partial<Record<WireName, MockHandler>>;

export interface MockCall {
  cmd: string;
  args: Record<string, unknown>;
}

let nextChannelId = 1;

export class MockChannel<T = unknown> implements IpcChannel<T> {
  readonly id = nextChannelId++;
  onmessage: ((message: T) => void) | null = null;
  private queue: Promise<void> = Promise.resolve();

  /** Delivers a message after the ones sent before it (as the real bridge does). */
  send(message: T): Promise<void> {
    const wire = JSON.parse(JSON.stringify(message)) as T;
    this.queue = this.queue.then(() => {
      this.onmessage?.(wire);
    });
    return this.queue;
  }
}

/** An error a handler throws to make the command fail with exactly this wire value. */
export class WireError {
  constructor(readonly raw: unknown) {}
}

function cloneArgs(value: unknown): unknown {
  if (value instanceof MockChannel) return value;
  if (Array.isArray(value)) return value.map(cloneArgs);
  if (value && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) {
      if (v !== undefined) out[k] = cloneArgs(v);
    }
    return out;
  }
  return value;
}

export class MockBridge {
  readonly calls: MockCall[] = [];
  readonly unhandled: string[] = [];
  private handlers = new Map<string, MockHandler>();
  private listeners = new Map<string, Set<(event: IpcEvent) => void>>();
  private early = new Map<string, unknown[]>();

  constructor(handlers: MockHandlers = {}) {
    this.script(handlers);
  }

  /** Sets (or replaces) the handlers of some commands. */
  script(handlers: MockHandlers): this {
    for (const [cmd, handler] of Object.entries(handlers)) if (handler) this.handlers.set(cmd, handler);
    return this;
  }

  /** Answers a command with a fixed value. */
  answer(cmd: WireName, value: unknown): this {
    return this.script({ [cmd]: () => value });
  }

  /** Makes a command fail with this raw wire error. */
  fail(cmd: WireName, raw: unknown): this {
    return this.script({
      [cmd]: () => {
        throw new WireError(raw);
      },
    });
  }

  /** Holds a command's answer until the test releases it. */
  hold(cmd: WireName): { resolve: (value: unknown) => void; reject: (raw: unknown) => void; calls: () => number } {
    const pending: { resolve: (v: unknown) => void; reject: (r: unknown) => void }[] = [];
    let count = 0;
    this.script({
      [cmd]: () => {
        count++;
        return new Promise((resolve, reject) => pending.push({ resolve, reject: (r) => reject(new WireError(r)) }));
      },
    });
    return {
      resolve: (value) => pending.shift()?.resolve(value),
      reject: (raw) => pending.shift()?.reject(raw),
      calls: () => count,
    };
  }

  callsOf(cmd: WireName): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /**
   * Broadcasts an event to the page's listeners. Terminal output that nobody
   * listens to yet is kept for the session's first listener, as the real
   * bridge keeps it (without its bounds).
   */
  emit(event: string, payload: unknown = null): void {
    const wire = payload === undefined ? null : (JSON.parse(JSON.stringify(payload)) as unknown);
    const set = this.listeners.get(event);
    if ((!set || set.size === 0) && /^pty-data-\d+$/.test(event)) {
      this.early.set(event, [...(this.early.get(event) ?? []), wire]);
      return;
    }
    for (const cb of [...(set ?? [])]) cb({ event, payload: wire });
  }

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const wireArgs = cloneArgs(args) as Record<string, unknown>;
    this.calls.push({ cmd, args: wireArgs });
    const handler = this.handlers.get(cmd);
    if (!handler) {
      this.unhandled.push(cmd);
      throw `Command ${cmd} not allowed by ACL`;
    }
    try {
      const result = await handler(wireArgs, this);
      return result === undefined ? null : JSON.parse(JSON.stringify(result));
    } catch (err) {
      // A handler fails with a raw wire value (string, {code, message}, ...);
      // an Error stands for a plain message.
      if (err instanceof WireError) throw err.raw;
      throw err instanceof Error ? err.message : err;
    }
  }

  async listen<T>(event: string, callback: (event: IpcEvent<T>) => void): Promise<UnlistenFn> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const cb = callback as (event: IpcEvent) => void;
    set.add(cb);
    const kept = this.early.get(event);
    if (kept) {
      this.early.delete(event);
      queueMicrotask(() => {
        for (const payload of kept) if (set.has(cb)) cb({ event, payload });
      });
    }
    return () => {
      set.delete(cb);
    };
  }

  /** The object the page sees as `window.__QUELMAR_IPC__`. */
  asGlobal(): IpcBridge {
    return {
      invoke: (cmd, args) => this.invoke(cmd, args),
      listen: (event, cb) => this.listen(event, cb),
      Channel: MockChannel as unknown as IpcBridge["Channel"],
    };
  }

  install(target: Window = window): this {
    target.__QUELMAR_IPC__ = this.asGlobal();
    return this;
  }
}
