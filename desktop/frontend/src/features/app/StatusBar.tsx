// The status bar: the connection dot and the active context, the cluster's
// server, and the current namespace, each block as wide as the sidebar above it.

import { Tooltip } from "radix-ui";
import { useEffect, useState, type ReactNode } from "react";
import { clusterEndpoint, failureSentence } from "../../shared/failureText";
import { useAppStore } from "../../store/appStore";
import { useActiveSetupFailure } from "../contexts/SidebarParts";
import { sidebarStartWidths } from "./sidebarWidths";

function useElementWidth(id: string): number | null {
  const [width, setWidth] = useState<number | null>(null);
  useEffect(() => {
    let observer: ResizeObserver | null = null;
    let observed: Element | null = null;
    const attach = () => {
      const el = document.getElementById(id);
      if (el === observed) return;
      observer?.disconnect();
      observed = el;
      if (!el) return setWidth(null);
      observer = new ResizeObserver(() => setWidth(el.getBoundingClientRect().width));
      observer.observe(el);
      setWidth(el.getBoundingClientRect().width);
    };
    attach();
    const poll = setInterval(attach, 1000);
    return () => {
      clearInterval(poll);
      observer?.disconnect();
    };
  }, [id]);
  return width;
}

function useWindowWidth(): number {
  const [w, setW] = useState(window.innerWidth);
  useEffect(() => {
    const on = () => setW(window.innerWidth);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return w;
}

// A tooltip stands above the bar, not over it: the 7-px dot sits 8.5 px below the bar's top and
// a line of text 4 px, so their tooltips keep that much more away.
const dotTooltipOffset = 12;
const textTooltipOffset = 6;

function Cut({ text, className, children }: { text: string; className?: string; children?: ReactNode }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <span className={`status-text ${className ?? ""}`}>{children ?? text}</span>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip" side="top" sideOffset={textTooltipOffset}>
          {text}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

/** What the connection dot says on hover. */
export function connectionDotText(
  status: "unknown" | "connected" | "disconnected",
  server: string | null,
  error: string | null,
  setupFailure: string | null = null,
): string {
  const where = clusterEndpoint(server) ?? "the cluster";
  if (status === "connected") return `Connected to ${where}.`;
  if (status === "disconnected") return error ? failureSentence(error, server, setupFailure) : (setupFailure ?? `Cannot reach ${where}.`);
  return server ? `Connecting to ${where}…` : "No cluster selected.";
}

function ConnectionDot({ status, server }: { status: "unknown" | "connected" | "disconnected"; server: string | null }) {
  const error = useAppStore((s) => s.connectionError);
  const setupFailure = useActiveSetupFailure();
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <span
          className={`status-dot status-${status}`}
          data-testid={`connection-${status}`}
          aria-label={connectionDotText(status, server, error, setupFailure)}
        />
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip" side="top" sideOffset={dotTooltipOffset} align="start" data-testid="connection-dot-tooltip">
          {connectionDotText(status, server, error, setupFailure)}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

export function StatusBar() {
  const discovering = useAppStore((s) => s.isDiscovering);
  const status = useAppStore((s) => s.connectionStatus);
  const active = useAppStore((s) => s.activeDiscoveredContext);
  const currentContext = useAppStore((s) => s.kubernetesCurrentContextName);
  const namespace = useAppStore((s) => s.kubernetesCurrentNamespaceName);
  const setNamespace = useAppStore((s) => s.setKubernetesCurrentNamespaceName);
  const windowWidth = useWindowWidth();
  const start = sidebarStartWidths(windowWidth);
  const contextWidth = useElementWidth("kubernetes-context-selector") ?? start.contexts;
  const namespaceWidth = useElementWidth("kubernetes-namespace-selector") ?? start.namespaces;

  // A namespace never outlives its context.
  useEffect(() => {
    setNamespace(null);
  }, [currentContext, setNamespace]);

  const contextName = active?.name ?? (currentContext !== "" ? currentContext : null);
  return (
    <footer className="status-bar" data-testid="status-bar" data-status={status}>
      {!discovering && (
        <Tooltip.Provider delayDuration={500}>
          <div className="status-block" data-testid="statusbar-context" style={{ width: contextWidth }}>
            <ConnectionDot status={status} server={active?.clusterServer ?? null} />
            {contextName !== null ? (
              <Cut text={contextName} className="mono" />
            ) : (
              <span className="status-text faded">No context selected</span>
            )}
            {contextName !== null && status === "unknown" && (
              <span className="status-text faded" data-testid="statusbar-connecting">
                connecting
              </span>
            )}
          </div>
          <div className="status-block grow" data-testid="statusbar-cluster">
            {active && <Cut text={active.clusterServer} className="mono secondary" />}
          </div>
          <div className="status-block" data-testid="statusbar-namespace" style={{ width: namespaceWidth }}>
            {namespace !== null && <Cut text={namespace} className="mono" />}
          </div>
        </Tooltip.Provider>
      )}
    </footer>
  );
}
