#include "shell/bridge.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>

namespace quelmar::shell {

namespace {
constexpr std::string_view key_placeholder = "@BRIDGE_KEY@";
}

tl::expected<std::string, std::string> new_bridge_key() {
  std::array<unsigned char, bridge_key_length / 2> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::array<char, 256> reason{};
    ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
    return tl::unexpected(std::string("no random bytes for the bridge key: ") + reason.data());
  }
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string key;
  key.reserve(bridge_key_length);
  for (unsigned char b : bytes) {
    key += digits[b >> 4];
    key += digits[b & 0x0f];
  }
  return key;
}

std::string bridge_script(std::string_view key) {
  // Replies settle promises (a microtask later), events and channel messages are handed
  // over at once: a batch is processed in queue order, so a command's channel messages are
  // seen before its promise settles. A terminal's output that arrives before the page has
  // subscribed to it (its first prompt, often in the same batch as pty_spawn's answer) is kept,
  // up to a bound per session and for a bounded number of sessions, and handed to the first
  // listener of that session.
  // A channel is reachable from the back end only while the page has a handler on it and a
  // call that carries it is still unanswered (or it has not been passed yet): a command's
  // messages all come before its answer, so once the last such call has answered, or the page
  // has let go of the handler, the channel leaves the map and a late message is dropped.
  static constexpr std::string_view script = R"JS((() => {
  "use strict";
  if (window.__QUELMAR_IPC__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.quelmarIpc;
  if (!port) return;
  const key = "@BRIDGE_KEY@";
  const postMessage = port.postMessage.bind(port);
  const post = (text) => postMessage(key + "\n" + text);
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  const channelState = new WeakMap();
  let passedChannels = null;
  let nextCall = 1, nextListener = 1, nextChannel = 1;
  const early = new Map();
  const earlyPattern = /^pty-data-\d+$/;
  const earlyBytesPerSession = 262144;
  const earlySessions = 32;

  function keepEarly(name, payload) {
    let kept = early.get(name);
    if (!kept) {
      if (early.size >= earlySessions) early.delete(early.keys().next().value);
      early.set(name, (kept = { bytes: 0, payloads: [] }));
    }
    const data = payload && payload.data;
    const size = Array.isArray(data) || ArrayBuffer.isView(data) ? data.length : 0;
    if (kept.bytes + size > earlyBytesPerSession) return;
    kept.bytes += size;
    // A view into a larger batch's bytes would keep the whole batch.
    if (ArrayBuffer.isView(data) && data.byteLength !== data.buffer.byteLength) payload.data = data.slice();
    kept.payloads.push(payload);
  }

  const fromBase64 =
    typeof Uint8Array.fromBase64 === "function"
      ? (text) => Uint8Array.fromBase64(text)
      : (text) => {
          const s = atob(text);
          const out = new Uint8Array(s.length);
          for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
          return out;
        };

  function dispatchEvent(name, payload) {
    const set = listeners.get(name);
    if (set) for (const [id, cb] of [...set]) cb({ event: name, id, payload });
    else if (earlyPattern.test(name)) keepEarly(name, payload);
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      let text;
      const carried = (passedChannels = []);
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
  function updateChannel(ch, callsDelta) {
    const st = channelState.get(ch);
    if (callsDelta > 0) st.passed = true;
    st.calls += callsDelta;
    if (typeof st.handler === "function" && (st.calls > 0 || !st.passed)) channels.set(ch.id, ch);
    else channels.delete(ch.id);
  }

  class Channel {
    constructor() {
      this.id = nextChannel++;
      channelState.set(this, { handler: null, calls: 0, passed: false });
    }
    get onmessage() {
      return channelState.get(this).handler;
    }
    set onmessage(handler) {
      channelState.get(this).handler = handler;
      updateChannel(this, 0);
    }
    toJSON() {
      if (passedChannels && !passedChannels.includes(this)) passedChannels.push(this);
      return { __quelmarChannel: this.id };
    }
  }

  // `batch` is the entries, or their JSON text with `bytes` beside it (from the page's
  // extension): then each [4, ...] entry's bytes are the next `length` of them.
  function deliver(batch, bytes) {
    if (typeof batch === "string") batch = JSON.parse(batch);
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
          payload[m[3]] = bytes.subarray(at, end);
          at = end;
          dispatchEvent(m[1], payload);
        } else if (m[0] === 3) {
          const payload = m[2];
          payload[m[3]] = fromBase64(m[4]);
          dispatchEvent(m[1], payload);
        } else if (m[0] === 2) {
          const ch = channels.get(m[1]);
          if (ch) channelState.get(ch).handler(m[2]);
        }
      } catch (e) {
        console.error("IPC delivery failed:", e);
      }
    }
  }

  Object.defineProperty(window, "__QUELMAR_IPC_DELIVER__", { value: deliver, writable: false, configurable: false });
  Object.defineProperty(window, "__QUELMAR_IPC__", {
    value: Object.freeze({ invoke, listen, Channel }),
    writable: false,
    configurable: false,
  });
})();
)JS";
  std::string out(script);
  out.replace(out.find(key_placeholder), key_placeholder.size(), key);
  return out;
}

std::optional<PageCall> parse_page_call(std::string_view message, std::string_view key) {
  if (key.empty() || message.size() <= key.size() || message[key.size()] != '\n' ||
      CRYPTO_memcmp(message.data(), key.data(), key.size()) != 0) {
    return std::nullopt;
  }
  message.remove_prefix(key.size() + 1);
  const auto first = message.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = message.find('\n', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  PageCall call;
  const auto id_text = message.substr(0, first);
  const auto [ptr, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), call.id);
  if (ec != std::errc() || ptr != id_text.data() + id_text.size() || id_text.empty()) return std::nullopt;
  call.command = message.substr(first + 1, second - first - 1);
  call.args_json = message.substr(second + 1);
  return call;
}

}  // namespace quelmar::shell
