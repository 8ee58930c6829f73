// The frame both sidebars share: the header with the title, an optional count, refresh and
// collapse; the filter box while the list shows; the body; and the sidebar's one tooltip.
// It tells the main row how wide its header is drawn whole, so that the header never clips.

import { ChevronsLeft, ChevronsRight, RefreshCw } from "lucide-react";
import { useLayoutEffect, useRef, useState, type ComponentProps, type ReactNode } from "react";
import { SidebarFilter, SidebarTooltip } from "./SidebarParts";

/** The width the header needs to show everything in it uncut: its padding, its items and the gaps between them. */
function headerWidth(header: HTMLElement): number {
  const style = getComputedStyle(header);
  const items = [...header.children] as HTMLElement[];
  const gap = parseFloat(style.columnGap) || 0;
  const widths = items.map((item) => (item.classList.contains("sidebar-spacer") ? 0 : Math.max(item.scrollWidth, item.offsetWidth)));
  const padding = (parseFloat(style.paddingLeft) || 0) + (parseFloat(style.paddingRight) || 0);
  return Math.ceil(widths.reduce((a, b) => a + b, 0) + gap * Math.max(0, items.length - 1) + padding);
}

export function SidebarFrame(props: {
  testId: string;
  title: string;
  count?: { value: number; testId: string };
  refresh: { label: string; onClick: () => void; disabled?: boolean };
  /** The collapse button, pointing towards the window's edge the sidebar folds into. */
  collapse?: { label: string; towards: "left" | "right"; onClick: () => void };
  /** The filter box, left out while the body shows an error or a spinner. */
  filter: ComponentProps<typeof SidebarFilter> | null;
  onHeaderWidth?: (px: number) => void;
  children: ReactNode;
}) {
  const [sidebar, setSidebar] = useState<HTMLElement | null>(null);
  const header = useRef<HTMLDivElement>(null);
  const { count, refresh, collapse, onHeaderWidth } = props;
  const countValue = count?.value;
  useLayoutEffect(() => {
    const el = header.current;
    if (!el || !onHeaderWidth) return;
    onHeaderWidth(headerWidth(el));
    // The title is measured again once the page's fonts have loaded.
    let gone = false;
    void document.fonts?.ready.then(() => {
      if (!gone) onHeaderWidth(headerWidth(el));
    });
    return () => {
      gone = true;
    };
  }, [onHeaderWidth, props.title, countValue]);
  return (
    <>
      <aside ref={setSidebar} className="sidebar" data-testid={props.testId}>
        <div className="sidebar-header" ref={header}>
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
