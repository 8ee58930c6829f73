// Stand-in for the status bar: the connection status and the active context.

import { useAppStore } from "../../store/appStore";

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
