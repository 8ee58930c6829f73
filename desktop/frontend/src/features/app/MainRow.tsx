import { useState } from "react";
import { Group, Panel, Separator } from "react-resizable-panels";
import { ContextSidebar } from "../contexts/ContextSidebar";
import { NamespaceSidebar } from "../contexts/NamespaceSidebar";
import { Workbench } from "../workbench/Workbench";

export function MainRow({ height }: { height: string }) {
  const [contextCollapsed] = useState(false);
  const [namespaceCollapsed] = useState(false);
  return (
    <div className="main-row" style={{ height }} data-testid="main-row">
      <Group orientation="horizontal">
        {!contextCollapsed && (
          <>
            <Panel id="context-sidebar" defaultSize="18" minSize="10">
              <ContextSidebar />
            </Panel>
            <Separator className="separator" />
          </>
        )}
        <Panel id="workbench" minSize="30">
          <Workbench />
        </Panel>
        {!namespaceCollapsed && (
          <>
            <Separator className="separator" />
            <Panel id="namespace-sidebar" defaultSize="16" minSize="10">
              <NamespaceSidebar />
            </Panel>
          </>
        )}
      </Group>
    </div>
  );
}
