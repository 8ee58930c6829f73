// One context of the context sidebar: a click, Enter or Space switches to it
// unless it is the active one; its gear opens its proxy settings.

import { Settings } from "lucide-react";
import { memo } from "react";
import { visibleText } from "../../shared/outsideText";
import { getAppState } from "../../store/appStore";
import { switchContext } from "./contextSwitching";
import { contextKey } from "./keys";
import { CutText, onActivateKey } from "./SidebarParts";
import type { DiscoveredContext } from "../../ipc/contextsWire";

export const ContextRow = memo(function ContextRow({ context, active }: { context: DiscoveredContext; active: boolean }) {
  const activate = () => {
    if (!active) switchContext(context.source, context.name);
  };
  return (
    <div
      className={active ? "context-row active" : "context-row"}
      role="button"
      tabIndex={0}
      data-testid={`context-row-${context.name}`}
      data-context-key={contextKey(context)}
      aria-current={active ? "true" : undefined}
      onClick={activate}
      onKeyDown={(e) => onActivateKey(e, activate)}
    >
      <CutText text={visibleText(context.name)} className="mono context-name" />
      <button
        type="button"
        className="context-row-gear"
        aria-label={`context-settings-${context.name}`}
        onClick={(e) => {
          e.stopPropagation();
          getAppState().setSettingsOpenSection({ type: "kubeconfig", expandedContextKey: contextKey(context) });
        }}
        onKeyDown={(e) => e.stopPropagation()}
      >
        <Settings size={13} />
      </button>
    </div>
  );
});
