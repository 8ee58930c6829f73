// The resource explorer panel: kinds on the left, the table of the chosen
// kind in the centre, the opened object on the right.

import { useState } from "react";
import { defaultExplorerKind } from "../resourceView/kinds";
import { NoCluster, usePanelPin } from "../resourceView/panelPin";
import { PanelServerContext, PanelSetupFailureContext, PanelSourceContext } from "../resourceView/requests";
import { initialTableSettings } from "../resourceView/tableSettings";
import { ExplorerBody, type PanelSettings } from "./ExplorerBody";
import "../resourceView/resourceView.css";

export function ResourceExplorerPanel() {
  const pin = usePanelPin();
  const [settings, setSettings] = useState<PanelSettings>({
    ...initialTableSettings,
    kind: defaultExplorerKind,
    pageSize: 100,
  });
  const hasCluster = pin.context !== null && pin.context !== "";
  if (!hasCluster) {
    return (
      <div className="explorer-layout resourceExplorerPanel" data-testid="resource-explorer">
        <NoCluster subject="The resource explorer" />
      </div>
    );
  }
  return (
    <PanelSourceContext.Provider value={pin.source}>
      <PanelServerContext.Provider value={pin.server}>
        <PanelSetupFailureContext.Provider value={pin.setupFailure}>
          <ExplorerBody key={`${pin.refreshKey}|${pin.context}`} pin={pin} settings={settings} setSettings={setSettings} />
        </PanelSetupFailureContext.Provider>
      </PanelServerContext.Provider>
    </PanelSourceContext.Provider>
  );
}
