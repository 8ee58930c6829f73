// The frame both sidebars share: the header with the title, an optional count, refresh and
// collapse; the filter box while the list shows; the body; and the sidebar's one tooltip.

import { ChevronsLeft, ChevronsRight, RefreshCw } from "lucide-react";
import { useState, type ComponentProps, type ReactNode } from "react";
import { SidebarFilter, SidebarTooltip } from "./SidebarParts";

export function SidebarFrame(props: {
  testId: string;
  title: string;
  count?: { value: number; testId: string };
  refresh: { label: string; onClick: () => void; disabled?: boolean };
  /** The collapse button, pointing towards the window's edge the sidebar folds into. */
  collapse?: { label: string; towards: "left" | "right"; onClick: () => void };
  /** The filter box, left out while the body shows an error or a spinner. */
  filter: ComponentProps<typeof SidebarFilter> | null;
  children: ReactNode;
}) {
  const [sidebar, setSidebar] = useState<HTMLElement | null>(null);
  const { count, refresh, collapse } = props;
  return (
    <>
      <aside ref={setSidebar} className="sidebar" data-testid={props.testId}>
        <div className="sidebar-header">
          <span className="sidebar-title">{props.title}</span>
          {count && (
            <span className="sidebar-badge" data-testid={count.testId}>
              {count.value}
            </span>
          )}
          <span className="sidebar-spacer" />
          <button type="button" className="sidebar-icon" aria-label={refresh.label} disabled={refresh.disabled} onClick={refresh.onClick}>
            <RefreshCw size={13} />
          </button>
          {collapse && (
            <button type="button" className="sidebar-icon" aria-label={collapse.label} title="Collapse panel" onClick={collapse.onClick}>
              {collapse.towards === "left" ? <ChevronsLeft size={14} /> : <ChevronsRight size={14} />}
            </button>
          )}
        </div>
        {props.filter && <SidebarFilter {...props.filter} />}
        {props.children}
      </aside>
      <SidebarTooltip root={sidebar} />
    </>
  );
}
