// Stand-in for the namespace sidebar.

import { useAppStore } from "../../store/appStore";
import { registerTourTarget } from "../documents/tourTargets";

export function NamespaceSidebar({ onCollapse }: { onCollapse?: () => void }) {
  const namespace = useAppStore((s) => s.kubernetesCurrentNamespaceName);
  const firstTarget = registerTourTarget("namespace.first");
  return (
    <aside className="placeholder-sidebar" data-testid="namespace-sidebar" id="kubernetes-namespace-selector">
      <div className="sidebar-head">
        <span>Namespaces</span>
        {onCollapse && (
          <button type="button" className="strip-button" aria-label="namespaces-collapse" title="Collapse panel" onClick={onCollapse}>
            »
          </button>
        )}
      </div>
      <ul>{namespace !== null && <li ref={firstTarget}>{namespace}</li>}</ul>
    </aside>
  );
}
