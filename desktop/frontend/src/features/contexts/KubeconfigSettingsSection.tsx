// The settings dialog's Kubeconfig section: the write-back switch, the
// discovered files with their contexts (shown or hidden in the sidebar, a
// connection test, switching, the per-context proxy editor) and the custom
// kubeconfig paths. Changes go into the dialog's draft; its Save stores them.

import { Switch, Tooltip } from "radix-ui";
import { useMemo, useRef, useState, type ReactNode } from "react";
import type { KubeconfigSource } from "../../ipc/wire";
import { sameSource } from "../../shared/kubeconfigSource";
import { useAppStore } from "../../store/appStore";
import type { HiddenKubernetesContext, KubernetesContextSettings } from "../../ipc/settingsWire";
import { CustomKubeconfigPaths, addCustomKubeconfigPath } from "./CustomKubeconfigPaths";
import { contextKey, groupContexts, isDockerDesktopContext } from "./keys";
import { KubeconfigContextRow, testKubeconfigContext, type ContextTestResult } from "./KubeconfigContextRow";
import { KubeconfigFileGroup } from "./KubeconfigFileGroup";
import { useRevealRow } from "./revealRow";
import { useGoneRef } from "./useGoneRef";
import { useKubeconfigPreview } from "./useKubeconfigPreview";
import type { DiscoveredContext } from "../../ipc/contextsWire";
import "./kubeconfigSettings.css";

/** What the per-context proxy editor gets from its row. */
export interface ProxyEditorProps {
  contextName: string;
  source: KubeconfigSource;
  cluster: { name: string; server: string; proxyUrl: string | null };
  settings: KubernetesContextSettings;
  onChange: (settings: KubernetesContextSettings) => void;
}

export interface KubeconfigSettingsSectionProps {
  hiddenKubernetesContexts: HiddenKubernetesContext[];
  setHiddenKubernetesContexts: (v: HiddenKubernetesContext[]) => void;
  customKubeconfigPaths: string[];
  setCustomKubeconfigPaths: (v: string[]) => void;
  savableKubernetesContextsSettings: KubernetesContextSettings[];
  setSavableKubernetesContextsSettings: (v: KubernetesContextSettings[]) => void;
  modifyKubeconfigFiles: boolean;
  setModifyKubeconfigFiles: (v: boolean) => void;
  initialExpandedContextKey?: string;
  /** Closes the dialog and opens the kubeconfig editor on a file. */
  openKubeconfigEditor: (source: KubeconfigSource) => void;
  renderProxyEditor?: (props: ProxyEditorProps) => ReactNode;
}

function freshSettings(context: DiscoveredContext): KubernetesContextSettings {
  return {
    contextName: context.name,
    source: context.source,
    kubernetesContextSocksProxySettings: {
      useSshTunnel: false,
      socksProxyUrl: "",
      socksProxyPort: 22,
      socksProxyUsername: "",
    },
  };
}

export function KubeconfigSettingsSection(props: KubeconfigSettingsSectionProps) {
  const active = useAppStore((s) => s.activeDiscoveredContext);
  const isDiscovering = useAppStore((s) => s.isDiscovering);
  const { preview, rescanning, rescan } = useKubeconfigPreview(props.customKubeconfigPaths);
  const [tests, setTests] = useState<Record<string, ContextTestResult>>({});
  const [expanded, setExpanded] = useState<string | null>(null);
  const [collapsedGroups, setCollapsedGroups] = useState<ReadonlySet<string>>(new Set());
  const rootRef = useRef<HTMLDivElement>(null);
  const gone = useGoneRef();

  const addPath = () => addCustomKubeconfigPath(props.customKubeconfigPaths, props.setCustomKubeconfigPaths);

  const listed = useMemo(() => preview.filter((c) => !isDockerDesktopContext(c.name)), [preview]);
  const groups = useMemo(() => groupContexts(listed), [listed]);
  const isHidden = (c: DiscoveredContext) =>
    props.hiddenKubernetesContexts.some((h) => h.contextName === c.name && sameSource(h.source, c.source));
  const setShown = (c: DiscoveredContext, shown: boolean) => {
    const rest = props.hiddenKubernetesContexts.filter((h) => !(h.contextName === c.name && sameSource(h.source, c.source)));
    props.setHiddenKubernetesContexts(shown ? rest : [...rest, { source: c.source, contextName: c.name }]);
  };
  const settingsOf = (c: DiscoveredContext) =>
    props.savableKubernetesContextsSettings.find((e) => e.contextName === c.name && sameSource(e.source, c.source)) ?? freshSettings(c);
  const writeSettings = (next: KubernetesContextSettings) => {
    const list = props.savableKubernetesContextsSettings;
    const at = list.findIndex((e) => e.contextName === next.contextName && sameSource(e.source, next.source));
    props.setSavableKubernetesContextsSettings(at >= 0 ? list.map((e, i) => (i === at ? next : e)) : [...list, next]);
  };

  const hiddenWhileScrolling = useRevealRow(
    rootRef,
    props.initialExpandedContextKey,
    !!props.initialExpandedContextKey && listed.some((c) => contextKey(c) === props.initialExpandedContextKey),
    setExpanded,
  );

  const busy = rescanning || isDiscovering;
  return (
    <Tooltip.Provider delayDuration={300}>
      <section
        className="settings-section kc-section"
        data-testid="settings-kubeconfig"
        ref={rootRef}
        style={hiddenWhileScrolling ? { visibility: "hidden" } : undefined}
      >
        <h3>Behavior</h3>
        <div className="settings-row">
          <div>
            <div>Write changes to kubeconfig files</div>
            <p className="settings-help">
              Context and namespace switches update the kubeconfig on disk. Off by default: switches apply only inside Quelmar and its
              terminals.
            </p>
          </div>
          <Switch.Root
            className="kc-switch"
            checked={props.modifyKubeconfigFiles}
            onCheckedChange={props.setModifyKubeconfigFiles}
            aria-label="Write changes to kubeconfig files"
          >
            <Switch.Thumb className="kc-switch-thumb" />
          </Switch.Root>
        </div>

        <hr className="kc-divider" />
        <h3>Kubeconfigs</h3>
        <div className="settings-row">
          <p className="settings-help">Re-read local kubeconfig files. Refresh in the sidebar only reloads known contexts.</p>
          <button type="button" className="small-button" onClick={() => void rescan()} disabled={busy}>
            {busy ? "Discovering..." : "Discover"}
          </button>
        </div>
        <div className={busy ? "kc-files busy" : "kc-files"}>
          {groups.length === 0 && (
            <div className="kc-empty">
              <span>No kubeconfigs found. Checked ~/.kube/config.</span>
              <button type="button" className="small-button" onClick={() => void addPath()}>
                Add custom path
              </button>
            </div>
          )}
          {groups.map((g) => {
            const open = !collapsedGroups.has(g.key);
            const toggle = () =>
              setCollapsedGroups((prev) => {
                const next = new Set(prev);
                if (!next.delete(g.key)) next.add(g.key);
                return next;
              });
            return (
              <KubeconfigFileGroup key={g.key} group={g} open={open} onToggle={toggle} onEdit={() => props.openKubeconfigEditor(g.source)}>
                {open &&
                  g.contexts.map((c) => {
                    const key = contextKey(c);
                    return (
                      <KubeconfigContextRow
                        key={key}
                        context={c}
                        hidden={isHidden(c)}
                        isActive={!!active && active.name === c.name && sameSource(active.source, c.source)}
                        test={tests[key]}
                        proxyOpen={expanded === key}
                        onShow={(on) => setShown(c, on)}
                        onTest={() =>
                          void testKubeconfigContext(c, (k, r) => {
                            if (!gone.current) setTests((prev) => ({ ...prev, [k]: r }));
                          })
                        }
                        onToggleProxy={() => setExpanded(expanded === key ? null : key)}
                      >
                        {expanded === key &&
                          props.renderProxyEditor?.({
                            contextName: c.name,
                            source: c.source,
                            cluster: { name: c.clusterName, server: c.clusterServer, proxyUrl: c.clusterProxyUrl },
                            settings: settingsOf(c),
                            onChange: writeSettings,
                          })}
                      </KubeconfigContextRow>
                    );
                  })}
              </KubeconfigFileGroup>
            );
          })}
        </div>

        <hr className="kc-divider" />
        <CustomKubeconfigPaths
          paths={props.customKubeconfigPaths}
          setPaths={props.setCustomKubeconfigPaths}
          openKubeconfigEditor={props.openKubeconfigEditor}
        />
      </section>
    </Tooltip.Provider>
  );
}
