// The context sidebar: every discovered context grouped by kubeconfig file,
// the active one marked; a click switches to it.

import { useCallback, useMemo, useState } from "react";
import { discoverKubeconfigs } from "../../ipc/commands";
import { sameSource } from "../../shared/kubeconfigSource";
import { rowTops, useRowWindow } from "../../shared/rowWindow";
import { getAppState, useAppStore } from "../../store/appStore";
import { registerTourTarget } from "../../shared/tourTargets";
import { ContextGroupHeader } from "./ContextGroupHeader";
import { groupHeaderHeight, listItems } from "./contextListItems";
import { reloadKubeconfig } from "./contextNames";
import { ContextRow } from "./ContextRow";
import { switchContext } from "./contextSwitching";
import { isListError } from "./contextsSlice";
import { contextKey, filterByName, groupContexts, loweredNames, visibleContexts } from "./keys";
import { SidebarFrame } from "./SidebarFrame";
import { SidebarErrorPanel, SidebarSpinner, focusFirstRow, sidebarRowHeight } from "./SidebarParts";
import { loadFailurePointer } from "./sessionBootstrap";
import { UnreadableFile } from "./UnreadableFile";
import { useHomeDirectory } from "./useHomeDirectory";
import type { KubeconfigSource } from "../../ipc/wire";
import "./sidebars.css";

async function refreshContexts(setLoading: (loading: boolean) => void): Promise<void> {
  void reloadKubeconfig(setLoading);
  try {
    const result = await discoverKubeconfigs({ wslMode: "reprobeExisting" });
    getAppState().setDiscovery(result);
    getAppState().setIsDiscoveringWsl(result.wslProbeStarted);
  } catch {
    getAppState().setIsDiscoveringWsl(false);
  }
}

export function ContextSidebar({
  onCollapse,
  openKubeconfigEditor,
  onHeaderWidth,
}: {
  onCollapse?: () => void;
  openKubeconfigEditor?: (source: KubeconfigSource) => void;
  onHeaderWidth?: (px: number) => void;
}) {
  const discovered = useAppStore((s) => s.discoveredContexts);
  const unreadable = useAppStore((s) => s.unreadableKubeconfigs);
  const hidden = useAppStore((s) => s.hiddenKubernetesContexts);
  const active = useAppStore((s) => s.activeDiscoveredContext);
  const names = useAppStore((s) => s.kubernetesContextNames);
  const isDiscovering = useAppStore((s) => s.isDiscovering);
  const isDiscoveringWsl = useAppStore((s) => s.isDiscoveringWsl);
  const [filter, setFilter] = useState("");
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const loading = useAppStore((s) => s.contextsLoading);
  const home = useHomeDirectory();
  const listTarget = registerTourTarget("context.list");

  const visible = useMemo(() => visibleContexts(discovered, hidden), [discovered, hidden]);
  const lowered = useMemo(() => loweredNames(visible, (c) => c.name), [visible]);
  const filtered = useMemo(() => filterByName(visible, lowered, filter), [visible, lowered, filter]);
  const groups = useMemo(() => groupContexts(filtered), [filtered]);
  const items = useMemo(() => listItems(groups, collapsed), [groups, collapsed]);
  const tops = useMemo(() => rowTops(items.map((i) => (i.kind === "group" ? groupHeaderHeight : sidebarRowHeight))), [items]);
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  const [rowsBox, setRowsBox] = useState<HTMLElement | null>(null);
  const view = useRowWindow(scroller, rowsBox, tops, sidebarRowHeight);
  const listRef = useCallback(
    (el: HTMLElement | null) => {
      setScroller(el);
      return listTarget(el);
    },
    [listTarget],
  );
  const errorState = isListError(names);
  const loadingState = !errorState && (isDiscovering || loading);

  const toggle = useCallback(
    (key: string) =>
      setCollapsed((prev) => {
        const next = new Set(prev);
        if (!next.delete(key)) next.add(key);
        return next;
      }),
    [],
  );

  let body;
  const unreadableFiles = unreadable.map((file) => <UnreadableFile key={file.path} file={file} onOpen={openKubeconfigEditor} />);
  if (isListError(names))
    body = (
      <>
        {unreadableFiles}
        <SidebarErrorPanel
          title="Error fetching Kubernetes contexts"
          message={loadFailurePointer(names.message, unreadable) ?? names.message}
        />
      </>
    );
  else if (loadingState)
    body = (
      <div className="sidebar-center">
        <SidebarSpinner />
      </div>
    );
  else
    body = (
      <div className="context-list" ref={listRef} data-testid="context-list">
        {unreadableFiles}
        {filtered.length === 0 && !isDiscoveringWsl && visible.length === 0 && unreadable.length === 0 && (
          <div className="sidebar-empty">
            <div>No contexts discovered</div>
            <div className="sidebar-empty-hint">
              Add a kubeconfig at <span className="mono">~/.kube/config</span> or import one from Settings.
            </div>
          </div>
        )}
        {filtered.length === 0 && visible.length > 0 && (
          <div className="sidebar-empty">
            <div>No contexts match</div>
            <div className="sidebar-empty-hint one-line">&quot;{filter}&quot;</div>
          </div>
        )}
        <div ref={setRowsBox} style={{ paddingTop: view.before, paddingBottom: view.after }}>
          {items
            .slice(view.start, view.end)
            .map((item) =>
              item.kind === "group" ? (
                <ContextGroupHeader
                  key={`group:${item.group.key}`}
                  source={item.group.source}
                  home={home}
                  fullKey={item.group.key}
                  open={item.open}
                  count={item.group.contexts.length}
                  onToggle={toggle}
                />
              ) : (
                <ContextRow
                  key={contextKey(item.context)}
                  context={item.context}
                  active={!!active && active.name === item.context.name && sameSource(active.source, item.context.source)}
                />
              ),
            )}
        </div>
        {isDiscoveringWsl && (
          <div className="sidebar-wsl">
            <SidebarSpinner small /> Searching WSL distros...
          </div>
        )}
      </div>
    );

  return (
    <SidebarFrame
      testId="context-sidebar"
      title="Contexts"
      count={{ value: visible.length, testId: "context-count" }}
      refresh={{ label: "contexts-refresh", onClick: () => void refreshContexts(getAppState().setContextsLoading) }}
      collapse={onCollapse && { label: "contexts-collapse", towards: "left", onClick: onCollapse }}
      filter={
        errorState || loadingState
          ? null
          : {
              placeholder: "Filter contexts",
              testId: "context-filter",
              value: filter,
              onChange: setFilter,
              onPickOnly: () => {
                const only = filtered.length === 1 ? filtered[0] : null;
                if (only && !(active && active.name === only.name && sameSource(active.source, only.source)))
                  switchContext(only.source, only.name);
              },
              onEnterList: () => focusFirstRow(scroller, "[data-context-key]"),
            }
      }
      onHeaderWidth={onHeaderWidth}
    >
      {body}
    </SidebarFrame>
  );
}
