// The page's side of the IPC bridge: the webview shell injects this script at document start
// into the top frame of its own pages, with the window's key in place of the marker below, and
// the script defines `window.__QUELMAR_IPC__` (invoke, listen, Channel) over the webview's
// script message handler and `window.__QUELMAR_IPC_DELIVER__`, through which the shell hands
// the page its batches. The key stays in this closure: every message starts with it, and a
// message without it (from another frame) is no call.
//
// Replies settle promises (a microtask later), events and channel messages are handed over at
// once: a batch is processed in queue order, so a command's channel messages are seen before its
// promise settles. A terminal's output that arrives before the page has subscribed to it (its
// first prompt, often in the same batch as pty_spawn's answer) is kept, up to a bound per session
// and for a bounded number of sessions, and handed to the first listener of that session.
// A channel is reachable from the back end only while the page has a handler on it and a call
// that carries it is still unanswered (or it has not been passed yet): a command's messages all
// come before its answer, so once the last such call has answered, or the page has let go of the
// handler, the channel leaves the map and a late message is dropped.

/** @typedef {import("../src/ipc/bridge.ts").IpcBridge} IpcBridge */
/** @typedef {import("../src/ipc/bridge.ts").IpcEvent} IpcEvent */
/** @typedef {(event: IpcEvent & { id: number }) => void} Listener */
/** @typedef {((message: unknown) => void) | null} Handler */
/**
 * An event's payload: a JSON object, into which a bytes entry puts its bytes under one field.
 * @typedef {Record<string, unknown>} Payload
 */
/**
 * One entry of a batch: a reply (call id, ok, value), an event, a channel message, an event
 * whose field carries bytes as Base64, or one whose field carries the next `length` bytes.
 * @typedef {[0, number, boolean, unknown]
 *   | [1, string, Payload]
 *   | [2, number, unknown]
 *   | [3, string, Payload, string, string]
 *   | [4, string, Payload, string, number]} BatchEntry
 */

(() => {
  "use strict";
  if (window.__QUELMAR_IPC__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.quelmarIpc;
  if (!port) return;
  const key = "@BRIDGE_KEY@";
  const postMessage = port.postMessage.bind(port);
  /** @param {string} text */
  const post = (text) => postMessage(key + "\n" + text);
  /** @type {Map<number, { resolve: (value: unknown) => void, reject: (reason: unknown) => void, carried: Channel[] }>} */
  const pending = new Map();
  /** @type {Map<string, Map<number, Listener>>} */
  const listeners = new Map();
  /** @type {Map<number, Channel>} */
  const channels = new Map();
  /** @type {WeakMap<Channel, { handler: Handler, calls: number, passed: boolean }>} */
  const channelState = new WeakMap();
  /** @type {Channel[] | null} */
  let passedChannels = null;
  let nextCall = 1,
    nextListener = 1,
    nextChannel = 1;
  /** @type {Map<string, { bytes: number, payloads: Payload[] }>} */
  const early = new Map();
  const earlyPattern = /^pty-data-\d+$/;
  const earlyBytesPerSession = 262144;
  const earlySessions = 32;

  /**
   * @param {string} name
   * @param {Payload} payload
   */
  function keepEarly(name, payload) {
    let kept = early.get(name);
    if (!kept) {
      if (early.size >= earlySessions) early.delete(/** @type {string} */ (early.keys().next().value));
      early.set(name, (kept = { bytes: 0, payloads: [] }));
    }
    const data = payload && payload.data;
    const size = Array.isArray(data) || ArrayBuffer.isView(data) ? /** @type {ArrayLike<unknown>} */ (data).length : 0;
    if (kept.bytes + size > earlyBytesPerSession) return;
    kept.bytes += size;
    // A view into a larger batch's bytes would keep the whole batch.
    if (ArrayBuffer.isView(data) && data.byteLength !== data.buffer.byteLength) payload.data = /** @type {Uint8Array} */ (data).slice();
    kept.payloads.push(payload);
  }

  const fromBase64 =
    typeof Uint8Array.fromBase64 === "function"
      ? /** @param {string} text */ (text) => /** @type {(text: string) => Uint8Array} */ (Uint8Array.fromBase64)(text)
      : /** @param {string} text */ (text) => {
          const s = atob(text);
          const out = new Uint8Array(s.length);
          for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
          return out;
        };

  /**
   * @param {string} name
   * @param {Payload} payload
   */
  function dispatchEvent(name, payload) {
    const set = listeners.get(name);
    if (set) for (const [id, cb] of [...set]) cb({ event: name, id, payload });
    else if (earlyPattern.test(name)) keepEarly(name, payload);
  }

  /**
   * @param {string} cmd
   * @param {Record<string, unknown>} [args]
   * @returns {Promise<unknown>}
   */
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      let text;
      const carried = (passedChannels = /** @type {Channel[]} */ ([]));
      try {
        text = JSON.stringify(args === undefined || args === null ? {} : args);
      } catch (e) {
        reject(String(e));
        return;
      } finally {
        passedChannels = null;
      }
      const id = nextCall++;
      pending.set(id, { resolve, reject, carried });
      for (const ch of carried) updateChannel(ch, 1);
      post(id + "\n" + String(cmd) + "\n" + text);
    });
  }

  /**
   * @param {string} event
   * @param {Listener} callback
   * @returns {Promise<() => void>}
   */
  function listen(event, callback) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Map()));
    const id = nextListener++;
    set.set(id, callback);
    const kept = early.get(name);
    if (kept) {
      early.delete(name);
      queueMicrotask(() => {
        for (const payload of kept.payloads) {
          if (!(listeners.get(name) || new Map()).has(id)) return;
          try {
            callback({ event: name, id, payload });
          } catch (e) {
            console.error("IPC delivery failed:", e);
          }
        }
      });
    }
    return Promise.resolve(() => {
      const s = listeners.get(name);
      if (s) {
        s.delete(id);
        if (s.size === 0) listeners.delete(name);
      }
    });
  }

  // `calls`: the unanswered calls that carry the channel (once per call, however often it
  // appears in the arguments); `passed`: whether any call has carried it.
  /**
   * @param {Channel} ch
   * @param {number} callsDelta
   */
  function updateChannel(ch, callsDelta) {
    const st = stateOf(ch);
    if (callsDelta > 0) st.passed = true;
    st.calls += callsDelta;
    if (typeof st.handler === "function" && (st.calls > 0 || !st.passed)) channels.set(ch.id, ch);
    else channels.delete(ch.id);
  }

  /** @param {Channel} ch */
  const stateOf = (ch) => /** @type {{ handler: Handler, calls: number, passed: boolean }} */ (channelState.get(ch));

  class Channel {
    constructor() {
      this.id = nextChannel++;
      channelState.set(this, { handler: null, calls: 0, passed: false });
    }
    get onmessage() {
      return stateOf(this).handler;
    }
    set onmessage(handler) {
      stateOf(this).handler = handler;
      updateChannel(this, 0);
    }
    toJSON() {
      if (passedChannels && !passedChannels.includes(this)) passedChannels.push(this);
      return { __quelmarChannel: this.id };
    }
  }

  // `batch` is the entries, or their JSON text with `bytes` beside it (from the page's
  // extension): then each [4, ...] entry's bytes are the next `length` of them.
  /**
   * @param {BatchEntry[] | string} batch
   * @param {Uint8Array} [bytes]
   */
  function deliver(batch, bytes) {
    if (typeof batch === "string") batch = /** @type {BatchEntry[]} */ (JSON.parse(batch));
    let at = 0;
    for (const m of batch) {
      try {
        if (m[0] === 0) {
          const p = pending.get(m[1]);
          if (p) {
            pending.delete(m[1]);
            for (const ch of p.carried) updateChannel(ch, -1);
            (m[2] ? p.resolve : p.reject)(m[3]);
          }
        } else if (m[0] === 1) {
          dispatchEvent(m[1], m[2]);
        } else if (m[0] === 4) {
          const payload = m[2];
          const end = at + m[4];
          payload[m[3]] = /** @type {Uint8Array} */ (bytes).subarray(at, end);
          at = end;
          dispatchEvent(m[1], payload);
        } else if (m[0] === 3) {
          const payload = m[2];
          payload[m[3]] = fromBase64(m[4]);
          dispatchEvent(m[1], payload);
        } else if (m[0] === 2) {
          const ch = channels.get(m[1]);
          if (ch) /** @type {(message: unknown) => void} */ (stateOf(ch).handler)(m[2]);
        }
      } catch (e) {
        console.error("IPC delivery failed:", e);
      }
    }
  }

  /** @satisfies {IpcBridge} */
  const bridge = { invoke, listen, Channel };
  Object.defineProperty(window, "__QUELMAR_IPC_DELIVER__", { value: deliver, writable: false, configurable: false });
  Object.defineProperty(window, "__QUELMAR_IPC__", {
    value: Object.freeze(bridge),
    writable: false,
    configurable: false,
  });
})();
