// One terminal panel: the widget's host element, the find bar, the
// completion list, and the start-up status while the shell comes up.

import type { FitAddon } from "@xterm/addon-fit";
import type { SearchAddon } from "@xterm/addon-search";
import type { Terminal } from "@xterm/xterm";
import { useEffect, useLayoutEffect, useRef } from "react";
import { PanelType } from "../../shared/panel";
import { uiConstants } from "../../shared/uiConstants";
import { useAppStore } from "../../store/appStore";
import { CompletionList } from "./CompletionList";
import { TerminalSearchBar } from "./TerminalSearchBar";
import type { TerminalPanel } from "./panels";
import { resizePty } from "./sizing";

export function terminalStatusText(panel: Pick<TerminalPanel, "isCreating" | "isShellReady"> | undefined): string | null {
  if (!panel) return null;
  if (panel.isCreating) return "Creating terminal...";
  if (!panel.isShellReady) return "Starting shell...";
  return null;
}

export function TerminalPanelView({ terminalId }: { terminalId: string }) {
  const panel = useAppStore((s) => s.panels.find((p): p is TerminalPanel => p.id === terminalId && p.type === PanelType.Terminal));
  const visible = useAppStore(
    (s) => s.panels.some((p) => p.id === terminalId && p.isActive) || s.cellStacks.some((stack) => stack[0] === terminalId),
  );
  const searchOpen = useAppStore((s) => s.terminalSearchOpenId === terminalId);
  const listHere = useAppStore((s) => s.terminalAutocompleteTerminalId === terminalId);
  const multi = useAppStore((s) => s.gridLayout.rows * s.gridLayout.cols > 1);
  const setTerminalStarting = useAppStore((s) => s.setTerminalStarting);
  const outer = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);

  const host = panel?.terminalRef?.current ?? null;
  const term = (panel?.terminal ?? null) as Terminal | null;
  const fit = (panel?.fitAddon ?? null) as FitAddon | null;
  const search = (panel?.searchAddon ?? null) as SearchAddon | null;
  const session = panel?.ptyPid ?? null;
  const status = terminalStatusText(panel);
  const isActive = panel?.isActive ?? false;

  useLayoutEffect(() => {
    const target = box.current;
    if (!host || !target) return;
    target.appendChild(host);
    return () => {
      if (host.parentElement === target) target.removeChild(host);
    };
  }, [host]);

  useEffect(() => {
    setTerminalStarting(terminalId, visible ? status : null);
  }, [terminalId, visible, status, setTerminalStarting]);
  useEffect(() => () => setTerminalStarting(terminalId, null), [terminalId, setTerminalStarting]);

  // The host element takes the panel's content height in whole pixels.
  useEffect(() => {
    const el = outer.current;
    if (!el || !host) return;
    const observer = new ResizeObserver((entries) => {
      const height = Math.floor(entries[entries.length - 1]?.contentRect.height ?? 0);
      if (height > 0 && host.style.height !== `${height}px`) host.style.height = `${height}px`;
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [host]);

  // A panel that comes back into view always tells the shell its size.
  useEffect(() => {
    if (!visible || !term || !fit || session === null) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => resizePty(term, fit, session), uiConstants.terminalReactivationDelay);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [visible, term, fit, session]);

  useEffect(() => {
    if (isActive) term?.focus();
  }, [isActive, term]);

  return (
    <div ref={outer} className="terminal-panel" data-testid="terminal-panel">
      <div ref={box} className={`terminal-host-box ${terminalId}`} />
      {searchOpen && term && search && <TerminalSearchBar terminal={term} searchAddon={search} />}
      {listHere && <CompletionList terminal={term} host={host} />}
      {status !== null && multi && (
        <div className="terminal-status" data-testid="terminal-status">
          <div className="splash-spinner" />
          <span>{status}</span>
        </div>
      )}
    </div>
  );
}
