// A page, never shipped, for the terminal benchmark: the app's terminal widget alone (the same
// options, add-ons in the same order, fonts, renderer and scroll-bar syncing) in a bare window,
// fed generated output as fast as it parses it, in large writes (each write costs the widget a
// parse of its own, so 1 MiB pieces, two at a time, beat 4 KiB ones twice over here). It shows
// what this machine's webview and widget can draw at best, beside which the benchmark sets the
// app's own terminal.
//
// Query: w, h (the widget's host size in CSS pixels, that of the app's terminal) and
// renderer=dom (leave out the GPU renderer); heap (MB of JSON text kept live as parsed
// objects, resources of the kind the app's lists hold, for a script heap the size of the
// app's) and copies (how many fresh copies of each write are made on its way to the widget,
// as a transport and a join would); css=app (the app's own style sheet, and the host inside
// the boxes the app's terminal panel puts it in). It reports on the script message handler
// "bench" of the bare window: {ready, renderer, cols, rows} once it can run, then one
// {bytes, seconds, renders} per `window.__termRef.run(bytes, chunk, inFlight)` (renders: the
// frames the widget drew meanwhile). Every report is also kept in `window.__termRefReports`,
// for a window without that handler: the app's own, which serves this page too in its
// automation builds. There `window.__termRef.runPty(raw)` has a real session write
// `head -c raw /dev/urandom | base64` and feeds its output to the widget the way the app's
// terminal does (the app's transport, flow control and joins), and reports the same way with
// the pieces the output came in, timed from the first byte to the last one parsed. In a bare
// window with its own pseudo-terminal transport (bare_webview --pty-extension),
// `window.__termRef.runBare(raw)` has the window run that command and feeds each message of its
// output to the widget as it comes, under the same flow control, and reports the same way: the
// least a page in another process can get a terminal's output with.
// `window.__termRef.bursts(count, gapMs)` writes a screenful of fresh lines every gapMs, count
// times, then reports {bursts}: a drawn frame each, for what one frame costs.

import "@xterm/xterm/css/xterm.css";
import "@fontsource/ibm-plex-mono/400.css";
import "@fontsource/ibm-plex-mono/500.css";
import "@fontsource/ibm-plex-mono/600.css";
import { ClipboardAddon } from "@xterm/addon-clipboard";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import { JoinedOutput, OutputFlow, joinedWriteLimit } from "../src/features/terminal/outputFlow";
import { syncScrollBarPerFrame } from "../src/features/terminal/scrollSync";
import { terminalOptions } from "../src/features/terminal/terminalOptions";

interface BenchWindow {
  webkit?: { messageHandlers?: { bench?: { postMessage(text: string): void }; pty?: { postMessage(text: string): void } } };
  __termRef?: {
    run(bytes: number, chunk?: number, inFlight?: number): void;
    runPty(raw: number, high?: number, low?: number, join?: number): void;
    runBare(raw: number): void;
    bursts(count: number, gapMs: number): void;
  };
  __QUELMAR_IPC__?: {
    invoke(cmd: string, args: unknown): Promise<unknown>;
    listen(event: string, fn: (e: { payload: { data: Uint8Array } }) => void): Promise<unknown>;
  };
}

const page = window as unknown as BenchWindow;
// In a window without that handler (the app's own), the reports are kept for a driver to read.
const reports: unknown[] = [];
(window as unknown as { __termRefReports: unknown[] }).__termRefReports = reports;
const report = (value: unknown) => {
  reports.push(value);
  page.webkit?.messageHandlers?.bench?.postMessage(JSON.stringify(value));
};

const lineChars = 76; // what base64(1) writes per line; the terminal turns LF into CR LF
const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/** `size` bytes of the output `base64` of random bytes gives on a terminal. */
function base64Lines(size: number): Uint8Array {
  const out = new Uint8Array(size);
  const random = new Uint8Array(65536);
  let column = 0;
  for (let at = 0; at < size;) {
    crypto.getRandomValues(random);
    for (let i = 0; i < random.length && at < size; i++) {
      if (column === lineChars) {
        out[at++] = 13;
        if (at < size) out[at++] = 10;
        column = 0;
      } else {
        out[at++] = alphabet.charCodeAt(random[i] & 63);
        column++;
      }
    }
  }
  return out;
}

async function start(): Promise<void> {
  const query = new URLSearchParams(location.search);
  let host = document.getElementById("terminal")!;
  if (query.get("css") === "app") {
    await import("../src/styles.css");
    document.documentElement.setAttribute("data-platform", "other");
    const panel = document.createElement("div");
    panel.className = "terminal-panel";
    const box = document.createElement("div");
    box.className = "terminal-host-box";
    const inner = document.createElement("div");
    box.append(inner);
    panel.append(box);
    host.replaceWith(panel);
    panel.style.width = `${Number(query.get("w") ?? 800) + 20}px`;
    panel.style.height = `${Number(query.get("h") ?? 600) + 30}px`;
    host = inner;
  }
  host.style.width = `${Number(query.get("w") ?? 800)}px`;
  host.style.height = `${Number(query.get("h") ?? 600)}px`;

  const term = new Terminal(terminalOptions);
  const fit = new FitAddon();
  term.parser.registerOscHandler(5379, () => true);
  term.loadAddon(fit);
  term.loadAddon(new ClipboardAddon(undefined, { readText: () => "", writeText: async () => undefined }));
  term.parser.registerOscHandler(52, (data) => data.split(";")[1] === "?");
  term.loadAddon(new SearchAddon());
  term.loadAddon(new WebLinksAddon(() => undefined));
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = "11";
  term.open(host);
  syncScrollBarPerFrame(term);
  let renders = 0;
  term.onRender(() => renders++);
  await document.fonts.ready;
  let renderer = "DOM";
  if (query.get("renderer") !== "dom") {
    const { WebglAddon } = await import("@xterm/addon-webgl");
    const webgl = new WebglAddon();
    webgl.onContextLoss(() => webgl.dispose());
    term.loadAddon(webgl);
    renderer = "WebGL";
  }
  fit.fit();
  term.focus();

  const heapMb = Number(query.get("heap") ?? 0);
  const kept: unknown[] = [];
  for (let made = 0, i = 0; made < heapMb * 1e6; i++) {
    const text = JSON.stringify({
      kind: "Pod",
      metadata: {
        name: `pod-${i}-${Math.random().toString(36).slice(2)}`,
        namespace: `ns-${i % 40}`,
        uid: crypto.randomUUID(),
        labels: { app: `app-${i % 300}`, tier: "web", release: `r${i}` },
        annotations: { note: "x".repeat(64 + (i % 64)) },
      },
      spec: { containers: [{ name: "main", image: `registry/img:${i}`, args: ["--port", String(i)] }] },
      status: { phase: "Running", conditions: [{ type: "Ready", status: "True" }], restarts: i % 7 },
    });
    made += text.length;
    kept.push(JSON.parse(text));
  }
  (window as unknown as { __kept: unknown[] }).__kept = kept;
  const copies = Number(query.get("copies") ?? 0);
  const handed = (piece: Uint8Array): Uint8Array => {
    let out = piece;
    for (let i = 0; i < copies; i++) {
      const copy = new Uint8Array(out.length);
      copy.set(out);
      out = copy;
    }
    return out;
  };

  const chunkLimit = 1 << 20;
  const pool = base64Lines(16 * chunkLimit);
  // One run's output into the widget under the app's flow control, joined as the app's terminal
  // joins it or each piece written as it comes, timed from the first byte to the last one parsed
  // after the end; then reported with the pieces it came in.
  const timedFeed = (setPaused: (paused: boolean) => void, joined: boolean, done: () => void = () => undefined) => {
    let first = 0;
    let rendersBefore = 0;
    let got = 0;
    let parsed = 0;
    let pieces = 0;
    let ended = false;
    const finish = () => {
      if (!ended || parsed !== got) return;
      done();
      report({ bytes: got, seconds: (performance.now() - first) / 1000, renders: renders - rendersBefore, pieces });
    };
    const flow = new OutputFlow(setPaused);
    const write = (bytes: Uint8Array, written: () => void) => {
      const n = bytes.length;
      term.write(bytes, () => {
        flow.parsed(n);
        parsed += n;
        written();
        finish();
      });
    };
    const output = joined ? new JoinedOutput(write) : null;
    return {
      arrived(bytes: Uint8Array) {
        if (!first) {
          first = performance.now();
          rendersBefore = renders;
        }
        got += bytes.length;
        pieces++;
        flow.written(bytes.length);
        if (output) output.push(bytes);
        else write(bytes, () => undefined);
      },
      end() {
        ended = true;
        finish();
      },
    };
  };
  // In the app's own window: the output of a real session, through the app's transport and
  // its terminal's flow control and joins, with none of the rest of the app's page.
  const runPty = (raw: number) => {
    const ipc = page.__QUELMAR_IPC__;
    if (!ipc) {
      report({ error: "no bridge: runPty works in the app's window only" });
      return;
    }
    term.write("\x1b[H\x1b[2J\x1b[3J", () => {
      void (async () => {
        const id = (await ipc.invoke("pty_spawn", {
          file: "/bin/bash",
          args: ["-c", `sleep 0.3; head -c ${raw} /dev/urandom | base64`],
          cols: term.cols,
          rows: term.rows,
        })) as number;
        const feed = timedFeed((paused) => void ipc.invoke("pty_set_output_paused", { pid: id, paused }), true);
        await ipc.listen(`pty-data-${id}`, (e) => feed.arrived(e.payload.data));
        await ipc.listen(`pty-exit-${id}`, () => feed.end());
      })().catch((err: unknown) => report({ error: String(err) }));
    });
  };
  // The bare window's own transport: each message written as it comes, nothing joined.
  const runBare = (raw: number) => {
    const pty = page.webkit?.messageHandlers?.pty;
    if (!pty) {
      report({ error: "no pseudo-terminal: runBare works in a bare window with --pty-extension only" });
      return;
    }
    const bare = window as unknown as { __barePty?: (bytes: Uint8Array) => void; __barePtyEnd?: () => void };
    term.write("\x1b[H\x1b[2J\x1b[3J", () => {
      const feed = timedFeed(
        (paused) => pty.postMessage(paused ? "pause" : "resume"),
        false,
        () => {
          bare.__barePty = bare.__barePtyEnd = undefined;
        },
      );
      bare.__barePty = (bytes) => feed.arrived(bytes);
      bare.__barePtyEnd = () => feed.end();
      pty.postMessage(`start ${raw} ${term.cols} ${term.rows}`);
    });
  };
  // A screenful of fresh lines every gapMs, count times: a drawn frame each, with the main
  // thread otherwise idle, so a frame's cost shows on its own.
  const bursts = (count: number, gapMs: number) => {
    const screen = (lineChars + 2) * (term.rows + 1);
    let sent = 0;
    const next = () => {
      if (sent === count) {
        report({ bursts: count });
        return;
      }
      const at = (sent++ * screen) % (pool.length - screen - (pool.length % (lineChars + 2)));
      term.write(pool.subarray(at, at + screen), () => setTimeout(next, gapMs));
    };
    next();
  };
  page.__termRef = {
    bursts,
    runPty,
    runBare,
    run(bytes, chunk = joinedWriteLimit, inFlight = 2 * joinedWriteLimit) {
      if (!(chunk > 0 && chunk <= chunkLimit && pool.length % chunk === 0)) {
        report({ error: `chunk ${chunk} must divide ${pool.length}` });
        return;
      }
      term.write("\x1b[H\x1b[2J\x1b[3J", () => {
        let sent = 0;
        let parsed = 0;
        let waiting = 0;
        const begin = performance.now();
        const rendersBefore = renders;
        const pump = () => {
          while (waiting < inFlight && sent < bytes) {
            const n = Math.min(chunk, bytes - sent);
            const at = sent % pool.length;
            sent += n;
            waiting += n;
            term.write(handed(pool.subarray(at, at + n)), () => {
              waiting -= n;
              parsed += n;
              if (parsed === bytes) report({ bytes, seconds: (performance.now() - begin) / 1000, renders: renders - rendersBefore });
              else pump();
            });
          }
        };
        pump();
      });
    },
  };
  report({ ready: true, renderer, cols: term.cols, rows: term.rows, kept: kept.length, copies });
}

start().catch((err: unknown) => report({ error: String(err) }));
