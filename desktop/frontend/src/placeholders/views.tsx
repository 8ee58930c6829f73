// Stand-in views for the sidebars, workbench, status bar and alert banner.

import { useAppStore } from "../store/appStore";

export function ContextSidebar() {
  const contexts = useAppStore((s) => s.discoveredContexts);
  const active = useAppStore((s) => s.activeDiscoveredContext);
  return (
    <aside className="placeholder-sidebar" data-testid="context-sidebar">
      <ul>
        {contexts.map((c) => (
          <li key={`${c.name}|${JSON.stringify(c.source)}`} className={c.name === active?.name ? "active" : undefined}>
            {c.name}
          </li>
        ))}
      </ul>
    </aside>
  );
}

export function NamespaceSidebar() {
  return <aside className="placeholder-sidebar" data-testid="namespace-sidebar" />;
}

export function Workbench() {
  const panels = useAppStore((s) => s.panels);
  const cellStacks = useAppStore((s) => s.cellStacks);
  const grid = useAppStore((s) => s.gridLayout);
  return (
    <section
      className="placeholder-workbench"
      data-testid="workbench"
      style={{ gridTemplateRows: `repeat(${grid.rows}, 1fr)`, gridTemplateColumns: `repeat(${grid.cols}, 1fr)` }}
    >
      {cellStacks.map((stack, cell) => {
        const top = panels.find((p) => p.id === stack[0]);
        return (
          <div key={cell} className="placeholder-cell" data-testid={`workbench-cell-${cell}`}>
            {top ? top.view : null}
          </div>
        );
      })}
    </section>
  );
}

export function StatusBar() {
  const status = useAppStore((s) => s.connectionStatus);
  const context = useAppStore((s) => s.activeDiscoveredContext);
  return (
    <footer className="status-bar" data-testid="status-bar" data-status={status}>
      <span className={`status-dot status-${status}`} />
      <span className="mono">{context?.name ?? ""}</span>
    </footer>
  );
}

export function AlertBanner() {
  const alert = useAppStore((s) => s.alert);
  const setAlert = useAppStore((s) => s.setAlert);
  if (!alert) return null;
  return (
    <div className={`alert-banner alert-${alert.status}`} role="alert" data-testid="alert-banner" onClick={alert.onClick}>
      <span>{alert.message}</span>
      <button type="button" aria-label="dismiss" onClick={(e) => (e.stopPropagation(), setAlert(null))}>
        ×
      </button>
    </div>
  );
}
