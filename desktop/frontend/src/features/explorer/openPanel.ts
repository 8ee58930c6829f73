// Opens a resource explorer panel on top of the focused cell.

import { createElement } from "react";
import { kubernetesWrapperGetCurrentContextName, kubernetesWrapperGetCurrentNamespaceName } from "../../ipc/commands";
import { PanelType } from "../../shared/panel";
import { getAppState } from "../../store/appStore";
import { ResourceExplorerPanel } from "./ResourceExplorerPanel";

// Stand-in until the page loads the session's context and namespace names at start: while the
// store has no current context, the opener reads both names once.
function readSessionNamesOnce(): void {
  if (getAppState().kubernetesCurrentContextName !== "") return;
  Promise.all([kubernetesWrapperGetCurrentContextName(), kubernetesWrapperGetCurrentNamespaceName()]).then(
    ([context, namespace]) => {
      const s = getAppState();
      if (s.kubernetesCurrentContextName !== "") return;
      s.setKubernetesCurrentContextName(context);
      // The status bar clears the namespace when the context changes; set it after that.
      setTimeout(() => {
        if (getAppState().kubernetesCurrentNamespaceName === null) getAppState().setKubernetesCurrentNamespaceName(namespace);
      }, 50);
    },
    (err: unknown) => console.error("Failed to read the current context:", err),
  );
}

export function createResourceExplorerPanel(): void {
  const s = getAppState();
  readSessionNamesOnce();
  const id = crypto.randomUUID();
  const view = createElement(ResourceExplorerPanel);
  s.setPanels([
    ...s.panels.map((p) => (p.isActive ? { ...p, isActive: false } : p)),
    { type: PanelType.ResourceExplorer, id, name: "Resources", isActive: true, isReady: true, view },
  ]);
  s.pushPanelToCell(id);
}
