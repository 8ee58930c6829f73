// Stand-in for the context sidebar: the discovered contexts, the active one marked.

import { useAppStore } from "../../store/appStore";
import { registerTourTarget } from "../documents/tourTargets";

export function ContextSidebar({ onCollapse }: { onCollapse?: () => void }) {
  const contexts = useAppStore((s) => s.discoveredContexts);
  const active = useAppStore((s) => s.activeDiscoveredContext);
  const listTarget = registerTourTarget("context.list");
  return (
    <aside className="placeholder-sidebar" data-testid="context-sidebar" id="kubernetes-context-selector">
      <div className="sidebar-head">
        <span>Contexts</span>
        {onCollapse && (
          <button type="button" className="strip-button" aria-label="contexts-collapse" title="Collapse panel" onClick={onCollapse}>
            «
          </button>
        )}
      </div>
      <ul ref={listTarget}>
        {contexts.map((c) => (
          <li key={`${c.name}|${JSON.stringify(c.source)}`} className={c.name === active?.name ? "active" : undefined}>
            {c.name}
          </li>
        ))}
      </ul>
    </aside>
  );
}
