import { useState } from "react";
import { Group, Panel, Separator } from "react-resizable-panels";
import { ContextSidebar } from "../contexts/ContextSidebar";
import { NamespaceSidebar } from "../contexts/NamespaceSidebar";
import { SidebarObservers } from "../contexts/SidebarObservers";
import { Workbench } from "../workbench/Workbench";

export function MainRow({ height }: { height: string }) {
  const [contextsCollapsed, setContextsCollapsed] = useState(false);
  const [namespacesCollapsed, setNamespacesCollapsed] = useState(false);
  return (
    <div className="main-row" style={{ height }} data-testid="main-row">
      <SidebarObservers />
      <Group orientation="horizontal">
        {!contextsCollapsed && (
          <>
            <Panel id="context-sidebar" defaultSize="18" minSize="10">
              <ContextSidebar onCollapse={() => setContextsCollapsed(true)} />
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
            <Panel id="namespace-sidebar" defaultSize="16" minSize="10">
              <NamespaceSidebar onCollapse={() => setNamespacesCollapsed(true)} />
            </Panel>
          </>
        )}
      </Group>
    </div>
  );
}
