// The terminal widget of one session: options and add-ons, output from the
// session's pty-data events, input to pty_write, size changes to pty_resize,
// Ctrl+wheel zoom, text the platform replaces, and the keys of keys.ts.
// The clean-up action ends it all and the session with it.

import { ClipboardAddon, type IClipboardProvider } from "@xterm/addon-clipboard";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import { ptyKill, ptySetOutputPaused, ptyWrite } from "../../ipc/commands";
import { listenPtyData, scopedListener } from "../../ipc/events";
import { clipboardWriteText, openUrl } from "../../ipc/shell";
import { PanelType } from "../../shared/panel";
import { uiConstants } from "../../shared/uiConstants";
import { getAppState } from "../../store/appStore";
import type { TerminalFactory } from "../workbench/panelOps";
import { closeCompletionList, completionListOwns, forgetTerminalCompletion, noteTerminalInput, type BufferLike } from "./completion";
import { handleTerminalKey } from "./keys";
import { pageToken } from "./launch";
import { defaultMenuSwitching, handleMenuSequence } from "./menuChannel";
import { JoinedOutput, OutputFlow } from "./outputFlow";
import { pasteClipboardInto } from "./outsideText";
import type { ShellKind } from "./shellWords";
import { isTerminalVisible, resizePtyIfChanged } from "./sizing";
import { syncScrollBarPerFrame } from "./scrollSync";
import { terminalOptions } from "./terminalOptions";
import type { ScreenRect } from "./terminalSlice";

const cursorKeys = new Set(["\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D"]);

export interface AttachedTerminal {
  terminal: Terminal;
  searchAddon: SearchAddon;
  fitAddon: FitAddon;
  resizeObserver: ResizeObserver;
  cleanup: () => void;
  outputArrived: boolean;
}

/** OSC 52: a program in the terminal sets the system clipboard; queries are never answered. */
const clipboardProvider: IClipboardProvider = {
  readText: () => "",
  writeText: async (selection, text) => {
    if (selection === "c") await clipboardWriteText(text).catch(() => undefined);
  },
};

function cursorRect(term: Terminal): ScreenRect | null {
  const screen = term.element?.querySelector(".xterm-screen") ?? term.element;
  if (!screen || term.cols === 0 || term.rows === 0) return null;
  const box = screen.getBoundingClientRect();
  const width = box.width / term.cols;
  const height = box.height / term.rows;
  const buffer = term.buffer.active;
  return { x: box.left + buffer.cursorX * width, y: box.top + buffer.cursorY * height, width, height };
}

function markShellReady(panelId: string): boolean {
  const s = getAppState();
  const at = s.panels.findIndex((p) => p.id === panelId && p.type === PanelType.Terminal);
  if (at < 0) return false;
  const panel = s.panels[at];
  if (panel.type === PanelType.Terminal && !panel.isShellReady) {
    const panels = [...s.panels];
    panels[at] = { ...panel, isShellReady: true };
    s.setPanels(panels);
  }
  return true;
}

export async function attachTerminal(
  host: HTMLElement,
  panelId: string,
  sessionId: number,
  createTerminal: TerminalFactory,
  shell: ShellKind = "posix",
): Promise<AttachedTerminal> {
  const disposers: (() => void)[] = [];
  const term = new Terminal(terminalOptions);
  const fitAddon = new FitAddon();
  const searchAddon = new SearchAddon();
  let resizeObserver: ResizeObserver | null = null;
  let stabilizeTimer: ReturnType<typeof setTimeout> | undefined;
  let resizeTimer: ReturnType<typeof setTimeout> | undefined;
  let frame: number | undefined;
  let ended = false;

  const teardown = () => {
    if (ended) return;
    ended = true;
    resizeObserver?.disconnect();
    clearTimeout(stabilizeTimer);
    clearTimeout(resizeTimer);
    if (frame !== undefined) cancelAnimationFrame(frame);
    for (const dispose of disposers.splice(0).reverse()) dispose();
    if (completionListOwns(panelId)) closeCompletionList();
    forgetTerminalCompletion(panelId);
    // Disposing keeps the buffers on the widget object, and the closed panel's record (with the
    // widget) can stay referenced a while longer, by the views' previous render for one. The
    // reset drops the scrollback (up to 50,000 lines of cells) first.
    term.reset();
    term.dispose();
  };
  const cleanup = () => {
    if (ended) return;
    teardown();
    void ptyKill({ pid: sessionId }).catch(() => undefined);
  };

  const state = { outputArrived: false, readyMarked: false, droppedBytes: 0 };
  const flow = new OutputFlow((paused) => void ptySetOutputPaused({ pid: sessionId, paused }).catch(() => undefined));
  const write = (data: string) => void ptyWrite({ pid: sessionId, data }).catch(() => undefined);
  const output = new JoinedOutput((bytes, done) => {
    if (ended) return;
    const size = bytes.length;
    try {
      term.write(bytes, () => {
        flow.parsed(size);
        done();
      });
    } catch (err) {
      // The widget refuses output once far more is waiting than it has parsed (the pause
      // keeps it from getting there); refused bytes are counted and reported once.
      flow.parsed(size);
      done();
      if (state.droppedBytes === 0) console.warn("Terminal output arrived faster than it could be drawn; some was dropped:", err);
      state.droppedBytes += size;
      host.dataset.droppedOutputBytes = String(state.droppedBytes);
    }
  });
  // The buffer grows past the screen only through output or a resize: after each parsed write and
  // each resize the class is set to match, and touched only when the answer changes. Not on every
  // scrolled line: a flood of full lines scrolls over 10,000 times per MB, and a listener on the
  // widget's scroll event runs for each of them.
  let markedScrollable: boolean | undefined;
  const markScrollable = () => {
    const scrollable = term.buffer.active.length > term.rows;
    if (scrollable === markedScrollable || !term.element) return;
    markedScrollable = scrollable;
    term.element.classList.toggle("has-scrollable-content", scrollable);
  };

  try {
    const menuDeps = { createTerminal, ...defaultMenuSwitching };
    term.parser.registerOscHandler(5379, (data) => handleMenuSequence(data, pageToken, menuDeps));

    term.loadAddon(fitAddon);
    term.loadAddon(new ClipboardAddon(undefined, clipboardProvider));
    // Registered after the add-on, so it sees OSC 52 first: queries are swallowed unanswered.
    term.parser.registerOscHandler(52, (data) => data.split(";")[1] === "?");
    term.loadAddon(searchAddon);
    term.loadAddon(new WebLinksAddon((_event, url) => void openUrl(url).catch(() => undefined)));
    term.loadAddon(new Unicode11Addon());
    term.unicode.activeVersion = "11";
    term.open(host);
    const scrollSync = syncScrollBarPerFrame(term);
    if (scrollSync) disposers.push(scrollSync);

    disposers.push(
      scopedListener(() =>
        listenPtyData(sessionId, (payload) => {
          const size = payload.data.length;
          flow.written(size);
          output.push(payload.data instanceof Uint8Array ? payload.data : Uint8Array.from(payload.data));
          state.outputArrived = true;
          if (!state.readyMarked) state.readyMarked = markShellReady(panelId);
        }),
      ),
    );

    const onWrite = term.onWriteParsed(markScrollable);
    const onResize = term.onResize(markScrollable);
    disposers.push(() => [onWrite, onResize].forEach((d) => d.dispose()));

    if (document.fonts?.ready) await document.fonts.ready;
    if (ended) throw new Error("The terminal was closed while it started");
    try {
      const { WebglAddon } = await import("@xterm/addon-webgl");
      const webgl = new WebglAddon();
      webgl.onContextLoss(() => webgl.dispose());
      term.loadAddon(webgl);
    } catch (err) {
      console.warn("The terminal draws without its GPU renderer:", err);
    }
    term.focus();

    resizeObserver = new ResizeObserver(() => {
      if (!isTerminalVisible(panelId)) return;
      if (frame !== undefined) cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        frame = undefined;
        clearTimeout(resizeTimer);
        resizeTimer = setTimeout(() => resizePtyIfChanged(term, fitAddon, sessionId), uiConstants.terminalDebounceResizeTimeout);
      });
    });
    const observer = resizeObserver;
    stabilizeTimer = setTimeout(() => {
      resizePtyIfChanged(term, fitAddon, sessionId);
      observer.observe(host);
    }, uiConstants.terminalLayoutStabilizationDelay);

    const onWheel = (e: WheelEvent) => {
      if (!e.ctrlKey) return;
      e.preventDefault();
      e.stopPropagation();
      const size = term.options.fontSize ?? uiConstants.terminalFontSize;
      const next = Math.min(uiConstants.terminalMaxFontSize, Math.max(uiConstants.terminalMinFontSize, size + (e.deltaY > 0 ? -2 : 2)));
      term.options.fontSize = next;
      resizePtyIfChanged(term, fitAddon, sessionId);
    };
    host.addEventListener("wheel", onWheel, { capture: true, passive: false });
    disposers.push(() => host.removeEventListener("wheel", onWheel, { capture: true }));

    const input = term.textarea;
    if (input) {
      let before: string | null = null;
      let composing = false;
      const onBeforeInput = () => {
        before = input.value;
      };
      const onCompositionStart = () => {
        composing = true;
      };
      const onCompositionEnd = () => {
        composing = false;
      };
      const onInput = (e: Event) => {
        const ev = e as InputEvent;
        if (composing || ev.isComposing) return;
        if (ev.inputType !== "insertReplacementText" && ev.inputType !== "insertFromDictation") return;
        const text = ev.data ?? ev.dataTransfer?.getData("text/plain") ?? "";
        if (text !== "" && before !== null && input.value.length - before.length === text.length) term.input(text, true);
      };
      input.addEventListener("beforeinput", onBeforeInput);
      input.addEventListener("input", onInput);
      input.addEventListener("compositionstart", onCompositionStart);
      input.addEventListener("compositionend", onCompositionEnd);
      disposers.push(() => {
        input.removeEventListener("beforeinput", onBeforeInput);
        input.removeEventListener("input", onInput);
        input.removeEventListener("compositionstart", onCompositionStart);
        input.removeEventListener("compositionend", onCompositionEnd);
      });
    }

    const onData = term.onData((data) => {
      if (completionListOwns(panelId) && cursorKeys.has(data)) return;
      if (data !== "\t" && completionListOwns(panelId)) closeCompletionList();
      noteTerminalInput(panelId);
      write(data);
    });
    disposers.push(() => onData.dispose());

    term.attachCustomKeyEventHandler((e) =>
      handleTerminalKey(e, {
        terminalId: panelId,
        completion: {
          terminalId: panelId,
          shell,
          buffer: term.buffer.active as BufferLike,
          write,
          cursorRect: () => cursorRect(term),
        },
        selection: () => term.getSelection(),
        selectAll: () => term.selectAll(),
        copy: (text) => void clipboardWriteText(text).catch(() => undefined),
        paste: () => pasteClipboardInto(term),
      }),
    );
  } catch (err) {
    // The caller ends the session; the widget and its listeners go here.
    teardown();
    throw err;
  }

  return {
    terminal: term,
    searchAddon,
    fitAddon,
    resizeObserver,
    cleanup,
    get outputArrived() {
      return state.outputArrived;
    },
  };
}
