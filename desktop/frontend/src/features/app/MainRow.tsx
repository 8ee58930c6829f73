import { useState } from "react";
import { Group, Panel, Separator } from "react-resizable-panels";
import { ContextSidebar } from "../contexts/ContextSidebar";
import { NamespaceSidebar } from "../contexts/NamespaceSidebar";
import { SidebarObservers } from "../contexts/SidebarObservers";
import { openKubeconfigEditor } from "../kubeconfigEditor/openPanel";
import { Workbench } from "../workbench/Workbench";
import { useSidebarLayout } from "./useSidebarLayout";

export function MainRow({ height }: { height: string }) {
  const [contextsCollapsed, setContextsCollapsed] = useState(false);
  const [namespacesCollapsed, setNamespacesCollapsed] = useState(false);
  const layout = useSidebarLayout();
  return (
    <div className="main-row" style={{ height }} data-testid="main-row">
      <SidebarObservers />
      <Group orientation="horizontal" {...layout.groupProps}>
        {!contextsCollapsed && (
          <>
            <Panel {...layout.contexts}>
              <ContextSidebar
                onCollapse={() => setContextsCollapsed(true)}
                openKubeconfigEditor={openKubeconfigEditor}
                onHeaderWidth={layout.onHeaderWidth.contexts}
              />
            </Panel>
            <Separator className="separator" />
          </>
        )}
        <Panel id="workbench" minSize="30" {...layout.workbenchProps}>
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
            <Panel {...layout.namespaces}>
              <NamespaceSidebar onCollapse={() => setNamespacesCollapsed(true)} onHeaderWidth={layout.onHeaderWidth.namespaces} />
            </Panel>
          </>
        )}
      </Group>
    </div>
  );
}
