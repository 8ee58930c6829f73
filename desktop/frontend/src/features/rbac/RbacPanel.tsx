// The RBAC viewer panel: the inventory lists of roles, bindings and service
// accounts with the object detail, and the two analysis views (a subject's
// access with its permission matrix, and who can do a given thing).

import { useState } from "react";
import { PanelServerContext, PanelSetupFailureContext, PanelSourceContext } from "../resourceView/requests";
import { NoCluster, usePanelPin } from "../resourceView/panelPin";
import { initialTableSettings } from "../resourceView/tableSettings";
import "../resourceView/resourceView.css";
import type { RbacPanelInitial } from "./model";
import { RbacBody, type PanelSettings } from "./RbacBody";
import "./rbac.css";

export function RbacPanel({ panelId, initial }: { panelId: string; initial?: RbacPanelInitial }) {
  const pin = usePanelPin(initial?.pin ?? null);
  const [settings, setSettings] = useState<PanelSettings>({
    ...initialTableSettings,
    entry: initial?.whoCan ? "WhoCan" : "Roles",
  });
  if (pin.context === null || pin.context === "") {
    return (
      <div className="explorer-layout rbacPanel" data-testid="rbac-panel">
        <NoCluster subject="RBAC" />
      </div>
    );
  }
  return (
    <PanelSourceContext.Provider value={pin.source}>
      <PanelServerContext.Provider value={pin.server}>
        <PanelSetupFailureContext.Provider value={pin.setupFailure}>
          <RbacBody
            key={`${pin.refreshKey}-${pin.context}`}
            pin={pin}
            panelId={panelId}
            settings={settings}
            setSettings={setSettings}
            initialWhoCan={pin.refreshKey === 0 ? (initial?.whoCan ?? null) : null}
          />
        </PanelSetupFailureContext.Provider>
      </PanelServerContext.Provider>
    </PanelSourceContext.Provider>
  );
}
