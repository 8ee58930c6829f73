// Stand-in for the context sidebar: the discovered contexts, the active one marked.

import { useAppStore } from "../../store/appStore";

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
