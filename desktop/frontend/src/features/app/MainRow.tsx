import { useState } from "react";
import { Group, Panel, Separator } from "react-resizable-panels";
import { ContextSidebar } from "../contexts/ContextSidebar";
import { NamespaceSidebar } from "../contexts/NamespaceSidebar";
import { SidebarObservers } from "../contexts/SidebarObservers";
import { openKubeconfigEditor } from "../kubeconfigEditor/openPanel";
import { Workbench } from "../workbench/Workbench";
import { sidebarStartWidths } from "./sidebarWidths";

export function MainRow({ height }: { height: string }) {
  const [contextsCollapsed, setContextsCollapsed] = useState(false);
  const [namespacesCollapsed, setNamespacesCollapsed] = useState(false);
  const start = sidebarStartWidths(window.innerWidth);
  return (
    <div className="main-row" style={{ height }} data-testid="main-row">
      <SidebarObservers />
      <Group orientation="horizontal">
        {!contextsCollapsed && (
          <>
            <Panel id="kubernetes-context-selector" defaultSize={start.contexts} minSize="10" groupResizeBehavior="preserve-pixel-size">
              <ContextSidebar onCollapse={() => setContextsCollapsed(true)} openKubeconfigEditor={openKubeconfigEditor} />
            </Panel>
            <Separator className="separator" />
          </>
        )}
        <Panel id="workbench" minSize="30">
          <Workbench
            sidebars={{
              contextsCollapsed,
              namespacesCollapsed,
              expandContexts: () => setContextsCollapsed(false),
              expandNamespaces: () => setNamespacesCollapsed(false),
            }}
          />
        </Panel>
        {!namespacesCollapsed && (
          <>
            <Separator className="separator" />
            <Panel id="kubernetes-namespace-selector" defaultSize={start.namespaces} minSize="10">
              <NamespaceSidebar onCollapse={() => setNamespacesCollapsed(true)} />
            </Panel>
          </>
        )}
      </Group>
    </div>
  );
}
