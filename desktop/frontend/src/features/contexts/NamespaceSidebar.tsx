// The namespace sidebar: the namespaces of the active context, the current one
// marked; a click makes it current.

import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { getAppState, useAppStore } from "../../store/appStore";
import { rowTops, useRowWindow } from "../../shared/rowWindow";
import { registerTourTarget } from "../../shared/tourTargets";
import { switchNamespace } from "./contextSwitching";
import { clusterUnreachableMessage, isListError } from "./contextsSlice";
import { filterByName, loweredNames } from "./keys";
import { loadFailurePointer } from "./sessionBootstrap";
import { SidebarFrame } from "./SidebarFrame";
import { CutText, SidebarErrorPanel, SidebarSpinner, focusFirstRow, onActivateKey, sidebarRowHeight } from "./SidebarParts";
import "./sidebars.css";

export function refetchNamespaces(): void {
  getAppState().setReFetchKubernetesNamespaces(false);
  setTimeout(() => getAppState().setReFetchKubernetesNamespaces(true), 0);
}

const NamespaceRow = memo(function NamespaceRow(props: {
  name: string;
  current: boolean;
  onPick: (name: string) => void;
  tourRef?: (el: HTMLElement | null) => void;
}) {
  const { name, current, onPick } = props;
  return (
    <div
      ref={props.tourRef}
      className={current ? "namespace-row active" : "namespace-row"}
      role="button"
      tabIndex={0}
      data-testid={`namespace-row-${name}`}
      aria-current={current ? "true" : undefined}
      onClick={() => onPick(name)}
      onKeyDown={(e) => onActivateKey(e, () => onPick(name))}
    >
      <CutText text={name} className="mono" />
    </div>
  );
});

export function NamespaceSidebar({ onCollapse, onHeaderWidth }: { onCollapse?: () => void; onHeaderWidth?: (px: number) => void }) {
  const names = useAppStore((s) => s.kubernetesContextNames);
  const fetchError = useAppStore((s) => s.kubernetesNamespacesFetchError);
  const unreadable = useAppStore((s) => s.unreadableKubeconfigs);
  const connectionCause = useAppStore((s) => (s.connectionStatus === "disconnected" ? s.connectionError : null));
  const force = useAppStore((s) => s.forceNamespaceLoader);
  const isDiscovering = useAppStore((s) => s.isDiscovering);
  const refetch = useAppStore((s) => s.reFetchKubernetesNamespaces);
  const waitingForWsl = useAppStore((s) => s.isDiscoveringWsl && s.activeDiscoveredContext?.source.type === "wsl");
  const namespaces = useAppStore((s) => s.sidebarNamespaces);
  const current = useAppStore((s) => s.sidebarCurrentNamespace);
  const loaded = useAppStore((s) => s.sidebarNamespacesLoaded);
  const [filter, setFilter] = useState("");
  const [switchError, setSwitchError] = useState<{ message: string } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const firstTarget = registerTourTarget("namespace.first");

  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  useEffect(() => {
    if (namespaces.length > 0) setSwitchError(null);
  }, [namespaces]);

  const namesError = isListError(names);
  const held = force || isDiscovering || waitingForWsl;
  const errorState = (fetchError !== null || namesError) && !held;
  const loadingState = !errorState && (!loaded || held || refetch);
  const refreshDisabled = fetchError !== null && (namesError || names.length === 0);
  const lowered = useMemo(() => loweredNames(namespaces, (n) => n), [namespaces]);
  const shown = useMemo(() => filterByName(namespaces, lowered, filter), [namespaces, lowered, filter]);
  const tops = useMemo(() => rowTops(shown.map(() => sidebarRowHeight)), [shown]);
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  const [rowsBox, setRowsBox] = useState<HTMLElement | null>(null);
  const view = useRowWindow(scroller, rowsBox, tops, sidebarRowHeight);

  const pick = useCallback((name: string) => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = switchNamespace(
      name,
      setSwitchError,
      getAppState().setIgnoreNextKubeconfigNamespaceChange,
      getAppState().namespaceListView.setCurrentNamespace,
    );
  }, []);

  let body;
  if (errorState)
    body = (
      <SidebarErrorPanel
        title="Error fetching namespaces"
        message={fetchError ? (loadFailurePointer(fetchError.message, unreadable) ?? fetchError.message) : null}
        cause={fetchError?.message === clusterUnreachableMessage ? connectionCause : null}
      />
    );
  else if (loadingState)
    body = (
      <div className="sidebar-center">
        <SidebarSpinner />
      </div>
    );
  else
    body = (
      <div className="namespace-list" data-testid="namespace-list" ref={setScroller}>
        {switchError && <SidebarErrorPanel title="Error changing namespace" message={switchError.message} />}
        {shown.length === 0 && namespaces.length > 0 && (
          <div className="sidebar-empty">
            <div>No namespaces match</div>
            <div className="sidebar-empty-hint one-line">&quot;{filter}&quot;</div>
          </div>
        )}
        <div ref={setRowsBox} style={{ paddingTop: view.before, paddingBottom: view.after }}>
          {shown.slice(view.start, view.end).map((n, k) => (
            <NamespaceRow key={n} name={n} current={n === current} onPick={pick} tourRef={view.start + k === 0 ? firstTarget : undefined} />
          ))}
        </div>
      </div>
    );

  return (
    <SidebarFrame
      testId="namespace-sidebar"
      title="Namespaces"
      refresh={{ label: "namespace-refresh", disabled: refreshDisabled, onClick: refetchNamespaces }}
      collapse={onCollapse && { label: "namespaces-collapse", towards: "right", onClick: onCollapse }}
      filter={
        errorState || loadingState
          ? null
          : {
              placeholder: "Filter",
              testId: "namespace-filter",
              value: filter,
              onChange: setFilter,
              onPickOnly: () => {
                if (shown.length === 1) pick(shown[0]);
              },
              onEnterList: () => focusFirstRow(scroller, '[data-testid^="namespace-row-"]'),
            }
      }
      onHeaderWidth={onHeaderWidth}
    >
      {body}
    </SidebarFrame>
  );
}
