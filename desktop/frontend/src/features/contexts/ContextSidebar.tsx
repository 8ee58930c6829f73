// The context sidebar: every discovered context grouped by kubeconfig file,
// the active one marked; a click switches to it.

import { ChevronDown, ChevronRight, Settings } from "lucide-react";
import { memo, useCallback, useEffect, useMemo, useState } from "react";
import { discoverKubeconfigs } from "../../ipc/commands";
import { sameSource } from "../../shared/kubeconfigSource";
import { visibleErrorText, visibleText } from "../../shared/outsideText";
import { rowTops, useRowWindow } from "../../shared/rowWindow";
import { getAppState, useAppStore } from "../../store/appStore";
import { registerTourTarget } from "../../shared/tourTargets";
import { reloadKubeconfig } from "./contextNames";
import { switchContext } from "./contextSwitching";
import { isListError } from "./contextsSlice";
import {
  contextKey,
  filterByName,
  groupContexts,
  groupLabelParts,
  loweredNames,
  readHomeDirectory,
  visibleContexts,
  type ContextGroup,
} from "./keys";
import { SidebarFrame } from "./SidebarFrame";
import { CutText, SidebarErrorPanel, SidebarSpinner, focusFirstRow, onActivateKey, sidebarRowHeight } from "./SidebarParts";
import { loadFailurePointer } from "./sessionBootstrap";
import type { DiscoveredContext, UnreadableKubeconfig } from "../../ipc/contextsWire";
import type { KubeconfigSource } from "../../ipc/wire";
import "./sidebars.css";

function useHomeDirectory(): string | null {
  const [home, setHome] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    void readHomeDirectory().then((h) => {
      if (!gone) setHome(h);
    });
    return () => {
      gone = true;
    };
  }, []);
  return home;
}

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

const ContextRow = memo(function ContextRow({ context, active }: { context: DiscoveredContext; active: boolean }) {
  const activate = () => {
    if (!active) switchContext(context.source, context.name);
  };
  return (
    <div
      className={active ? "context-row active" : "context-row"}
      role="button"
      tabIndex={0}
      data-testid={`context-row-${context.name}`}
      data-context-key={contextKey(context)}
      aria-current={active ? "true" : undefined}
      onClick={activate}
      onKeyDown={(e) => onActivateKey(e, activate)}
    >
      <CutText text={visibleText(context.name)} className="mono context-name" />
      <button
        type="button"
        className="context-row-gear"
        aria-label={`context-settings-${context.name}`}
        onClick={(e) => {
          e.stopPropagation();
          getAppState().setSettingsOpenSection({ type: "kubeconfig", expandedContextKey: contextKey(context) });
        }}
        onKeyDown={(e) => e.stopPropagation()}
      >
        <Settings size={13} />
      </button>
    </div>
  );
});

/** The height of a group header (sidebars.css). */
const groupHeaderHeight = 26;

type ListItem = { kind: "group"; group: ContextGroup; open: boolean } | { kind: "context"; context: DiscoveredContext };

/** The groups as one list of headers and the rows of the open groups, in order. */
function listItems(groups: readonly ContextGroup[], collapsed: ReadonlySet<string>): ListItem[] {
  const items: ListItem[] = [];
  for (const group of groups) {
    const open = !collapsed.has(group.key);
    items.push({ kind: "group", group, open });
    if (open) for (const context of group.contexts) items.push({ kind: "context", context });
  }
  return items;
}

const ContextGroupHeader = memo(function ContextGroupHeader(props: {
  source: KubeconfigSource;
  home: string | null;
  fullKey: string;
  open: boolean;
  count: number;
  onToggle: (key: string) => void;
}) {
  const toggle = () => props.onToggle(props.fullKey);
  const label = groupLabelParts(props.source, props.home);
  return (
    <div
      className="context-group-header"
      role="button"
      tabIndex={0}
      aria-expanded={props.open}
      aria-label={props.open ? "Collapse group" : "Expand group"}
      onClick={toggle}
      onKeyDown={(e) => onActivateKey(e, toggle)}
    >
      {props.open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
      <CutText text={visibleText(props.fullKey)} className="context-group-label">
        <span className="context-group-label-inner" data-testid="context-group-label">
          <span className="group-dir">{label.dir}</span>
          <span className="group-file">{label.file}</span>
        </span>
      </CutText>
      <span className="sidebar-badge">{props.count}</span>
    </div>
  );
});

/** A kubeconfig file that does not read: its path, where it breaks, and a way to mend it. */
function UnreadableFile({ file, onOpen }: { file: UnreadableKubeconfig; onOpen?: (source: KubeconfigSource) => void }) {
  return (
    <div className="context-unreadable" data-testid="unreadable-kubeconfig" data-path={file.path}>
      <CutText className="context-unreadable-path mono" text={visibleText(file.path)} />
      <div className="context-unreadable-error">{visibleErrorText(file.error)}</div>
      {onOpen && (
        <button
          type="button"
          className="context-unreadable-open"
          data-testid="unreadable-kubeconfig-open"
          onClick={() => onOpen({ type: "native", path: file.path })}
        >
          Open in the kubeconfig editor
        </button>
      )}
    </div>
  );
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
