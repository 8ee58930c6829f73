// Pieces both sidebars use: the error panel, the spinner, and cut texts with
// the sidebar's one tooltip that shows their full value.

import { CircleAlert } from "lucide-react";
import { useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { failureSentence } from "../../shared/failureText";
import { visibleErrorText } from "../../shared/outsideText";
import { useAppStore } from "../../store/appStore";

/** The failed proxy set-up of the active context, as its alert words it, or null. */
export function useActiveSetupFailure(): string | null {
  return useAppStore((s) => {
    const failure = s.proxySetupFailure;
    return failure && failure.contextName === s.activeDiscoveredContext?.name ? failure.message : null;
  });
}

/**
 * A failure's sentence (what failed and where) from its raw text, and, in debug mode only, the
 * raw text itself when it says more. Every view that shows a cluster failure words it here.
 */
export function FailureCause({ raw, server, testId }: { raw: string; server: string | null; testId?: string }) {
  const debug = useAppStore((s) => s.isDebugMode);
  const sentence = visibleErrorText(failureSentence(raw, server));
  const detail = visibleErrorText(raw);
  return (
    <>
      <div className="failure-cause" data-testid={testId}>
        {sentence}
      </div>
      {debug && detail !== sentence ? (
        <div className="failure-detail" data-testid={testId ? `${testId}-detail` : undefined}>
          {detail}
        </div>
      ) : null}
    </>
  );
}

/**
 * The title and why in one sentence. `cause`, when given, is the raw failure behind `message`
 * (the connection check's, behind "Cluster is not reachable."): its sentence comes first.
 */
export function SidebarErrorPanel({ title, message, cause }: { title: string; message?: string | null; cause?: string | null }) {
  const debug = useAppStore((s) => s.isDebugMode);
  const server = useAppStore((s) => s.activeDiscoveredContext?.clusterServer ?? null);
  const setupFailure = useActiveSetupFailure();
  const sentence = message ? visibleErrorText(failureSentence(message, server, setupFailure)) : null;
  const causeSentence = cause ? visibleErrorText(failureSentence(cause, server, setupFailure)) : null;
  const details = [cause, message].filter((t): t is string => !!t).map((t) => visibleErrorText(t));
  const shownDetails = details.filter((d) => d !== sentence && d !== causeSentence);
  return (
    <div className="sidebar-error" data-testid="sidebar-error">
      <CircleAlert size={22} className="sidebar-error-icon" />
      <div className="sidebar-error-title">{title}</div>
      {sentence || causeSentence ? (
        <div className="sidebar-error-cause" data-testid="sidebar-error-cause">
          {causeSentence ? <div>{causeSentence}</div> : null}
          {sentence ? <div>{sentence}</div> : null}
        </div>
      ) : null}
      {debug && shownDetails.length > 0 ? (
        <div className="sidebar-error-message" data-testid="sidebar-error-detail">
          {shownDetails.join("\n")}
        </div>
      ) : null}
    </div>
  );
}

export function SidebarSpinner({ small = false }: { small?: boolean }) {
  return <span className={small ? "sidebar-spinner small" : "sidebar-spinner"} role="progressbar" aria-label="Loading" />;
}

/** A text cut to its box; its full value shows in the sidebar's tooltip (`SidebarTooltip`). */
export function CutText({ text, className, children }: { text: string; className?: string; children?: ReactNode }) {
  return (
    <span className={`cut-text ${className ?? ""}`} data-full-text={text}>
      {children ?? text}
    </span>
  );
}

/** How long the pointer rests on a cut text before its tooltip shows. */
export const tooltipDelayMs = 500;
/** Within this long of one tooltip closing, the next shows at once. */
const tooltipSkipDelayMs = 300;

/**
 * The one tooltip of a sidebar: the full text of the cut text the pointer rests on, beside it
 * (right, or left where the window ends). A row comes into view with no tooltip of its own to
 * set up, and the node under the pointer never changes, so a click always lands. It closes when
 * the pointer leaves the text, on a press, a key, a scroll or Escape.
 */
export function SidebarTooltip({ root }: { root: HTMLElement | null }) {
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  const box = useRef<HTMLDivElement | null>(null);
  const id = useId();
  useEffect(() => {
    if (!root) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let pending: HTMLElement | null = null;
    let shown: HTMLElement | null = null;
    let closedAt = -Infinity;
    const close = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      pending = null;
      if (shown) {
        shown = null;
        closedAt = performance.now();
        setAnchor(null);
      }
    };
    const move = (e: PointerEvent) => {
      if (e.pointerType === "touch") return;
      const el = e.target instanceof Element ? e.target.closest<HTMLElement>("[data-full-text]") : null;
      if (el === shown || (el !== null && el === pending)) return;
      close();
      if (!el) return;
      const open = () => {
        timer = null;
        pending = null;
        shown = el;
        setAnchor(el);
      };
      if (performance.now() - closedAt < tooltipSkipDelayMs) open();
      else {
        pending = el;
        timer = setTimeout(open, tooltipDelayMs);
      }
    };
    root.addEventListener("pointermove", move);
    root.addEventListener("pointerleave", close);
    root.addEventListener("pointerdown", close);
    root.addEventListener("scroll", close, true);
    root.addEventListener("wheel", close, { passive: true });
    document.addEventListener("keydown", close, true);
    return () => {
      close();
      root.removeEventListener("pointermove", move);
      root.removeEventListener("pointerleave", close);
      root.removeEventListener("pointerdown", close);
      root.removeEventListener("scroll", close, true);
      root.removeEventListener("wheel", close);
      document.removeEventListener("keydown", close, true);
    };
  }, [root]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!anchor || !el) return;
    anchor.setAttribute("aria-describedby", id);
    const at = anchor.getBoundingClientRect();
    const { width, height } = el.getBoundingClientRect();
    const left = at.right + width <= window.innerWidth ? at.right : Math.max(0, at.left - width);
    const top = Math.min(Math.max(0, at.top + at.height / 2 - height / 2), Math.max(0, window.innerHeight - height));
    // On whole device pixels, so that the text is drawn sharp.
    const snap = (v: number) => Math.round(v * window.devicePixelRatio) / window.devicePixelRatio;
    el.style.left = `${snap(left)}px`;
    el.style.top = `${snap(top)}px`;
    el.style.visibility = "visible";
    return () => anchor.removeAttribute("aria-describedby");
  }, [anchor, id]);

  if (!anchor || !anchor.isConnected) return null;
  return createPortal(
    <div ref={box} id={id} role="tooltip" className="tooltip sidebar-tooltip">
      {anchor.dataset.fullText}
    </div>,
    document.body,
  );
}

/** The height of a context or namespace row (sidebars.css), which the lists draw in windows of. */
export const sidebarRowHeight = 28;

export function onActivateKey(e: React.KeyboardEvent, action: () => void): void {
  if (e.target !== e.currentTarget) return;
  if (e.key === "Enter" || e.key === " ") {
    e.preventDefault();
    action();
  }
}

/**
 * A sidebar's filter box. Enter picks the one row left when the filter leaves exactly one,
 * Down moves the focus into the list, and Escape clears the filter.
 */
export function SidebarFilter(props: {
  placeholder: string;
  testId: string;
  value: string;
  onChange: (v: string) => void;
  onPickOnly?: () => void;
  onEnterList?: () => void;
}) {
  const onKeyDown = (e: React.KeyboardEvent<HTMLInputElement>) => {
    if (e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return;
    if (e.key === "Enter") {
      e.preventDefault();
      props.onPickOnly?.();
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      props.onEnterList?.();
    } else if (e.key === "Escape" && props.value !== "") {
      e.preventDefault();
      e.stopPropagation();
      props.onChange("");
    }
  };
  return (
    <input
      className="sidebar-filter"
      placeholder={props.placeholder}
      data-testid={props.testId}
      value={props.value}
      onChange={(e) => props.onChange(e.target.value)}
      onKeyDown={onKeyDown}
    />
  );
}

/** Focuses, with its focus ring, the first row of a sidebar list that matches `selector` (rows in sight are drawn). */
export function focusFirstRow(list: HTMLElement | null, selector: string): void {
  list?.querySelector<HTMLElement>(selector)?.focus({ focusVisible: true });
}
