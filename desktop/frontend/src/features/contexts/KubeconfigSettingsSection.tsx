// The settings dialog's Kubeconfig section: the write-back switch, the
// discovered files with their contexts (shown or hidden in the sidebar, a
// connection test, switching, the per-context proxy editor) and the custom
// kubeconfig paths. Changes go into the dialog's draft; its Save stores them.

import { Switch, Tooltip } from "radix-ui";
import { ChevronDown, ChevronRight, Pencil, Trash2 } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { discoverKubeconfigs, discoverKubeconfigsPreview } from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { dialogOpenFile, resolveDirectory } from "../../ipc/shell";
import type { KubeconfigSource } from "../../ipc/wire";
import { sameSource } from "../../shared/kubeconfigSource";
import { getAppState, useAppStore } from "../../store/appStore";
import type { HiddenKubernetesContext, KubernetesContextSettings } from "../../ipc/settingsWire";
import { contextKey, groupContexts, isDockerDesktopContext } from "./keys";
import { IconButton, KubeconfigContextRow, testKubeconfigContext, type ContextTestResult } from "./KubeconfigContextRow";
import { useRevealRow } from "./revealRow";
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

async function pickKubeconfigFile(): Promise<string | null> {
  let start: string | undefined;
  try {
    start = `${(await resolveDirectory("Home")).replace(/\/+$/, "")}/.kube`;
  } catch {
    start = undefined;
  }
  return dialogOpenFile(start);
}

export function KubeconfigSettingsSection(props: KubeconfigSettingsSectionProps) {
  const discovered = useAppStore((s) => s.discoveredContexts);
  const active = useAppStore((s) => s.activeDiscoveredContext);
  const isDiscovering = useAppStore((s) => s.isDiscovering);
  const [preview, setPreview] = useState<DiscoveredContext[]>(discovered);
  const [tests, setTests] = useState<Record<string, ContextTestResult>>({});
  const [expanded, setExpanded] = useState<string | null>(null);
  const [collapsedGroups, setCollapsedGroups] = useState<ReadonlySet<string>>(new Set());
  const [rescanning, setRescanning] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  const gone = useRef(false);
  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  const customPaths = props.customKubeconfigPaths;
  const readPreview = useRef(async (paths: string[]) => {
    try {
      const contexts = await discoverKubeconfigsPreview({ customPaths: paths });
      if (!gone.current) setPreview(contexts);
    } catch (err) {
      console.error("Failed to preview kubeconfig discovery:", err);
    }
  });
  useEffect(() => {
    void readPreview.current(customPaths);
  }, [customPaths]);

  const rescan = async () => {
    if (rescanning) return;
    setRescanning(true);
    try {
      const result = await discoverKubeconfigs({ wslMode: "fullRescan" });
      getAppState().setDiscovery(result);
      getAppState().setIsDiscoveringWsl(result.wslProbeStarted);
      await readPreview.current(customPaths);
    } catch (err) {
      console.error("Failed to re-scan WSL kubeconfigs:", err);
      getAppState().setIsDiscoveringWsl(false);
    } finally {
      if (!gone.current) setRescanning(false);
    }
  };

  const addPath = async () => {
    try {
      const chosen = await pickKubeconfigFile();
      if (chosen && !props.customKubeconfigPaths.includes(chosen)) props.setCustomKubeconfigPaths([...props.customKubeconfigPaths, chosen]);
    } catch (err) {
      getAppState().setAlert({ status: "error", message: `Failed to open the file dialog: ${errorText(err)}` });
    }
  };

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
              <div key={g.key} className="kc-group">
                <div className="kc-group-header" onClick={toggle}>
                  {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
                  <span className="kc-group-key mono">{g.key}</span>
                  <IconButton
                    label={`Edit kubeconfig ${g.key}`}
                    tip="Edit this kubeconfig file"
                    testId="kubeconfig-edit-file"
                    onClick={() => props.openKubeconfigEditor(g.source)}
                  >
                    <Pencil size={12} />
                  </IconButton>
                </div>
                <hr className="kc-divider thin" />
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
              </div>
            );
          })}
        </div>

        <hr className="kc-divider" />
        <h3>Custom Kubeconfig Paths</h3>
        {props.customKubeconfigPaths.map((path) => (
          <div className="settings-row kc-path" key={path}>
            <span className="mono">{path}</span>
            <span>
              <IconButton
                label={`Edit kubeconfig ${path}`}
                tip="Edit this kubeconfig file"
                onClick={() => props.openKubeconfigEditor({ type: "native", path })}
              >
                <Pencil size={12} />
              </IconButton>
              <button
                type="button"
                className="kc-icon danger"
                aria-label="Remove custom path"
                onClick={() => props.setCustomKubeconfigPaths(props.customKubeconfigPaths.filter((p) => p !== path))}
              >
                <Trash2 size={12} />
              </button>
            </span>
          </div>
        ))}
        <button type="button" className="small-button" onClick={() => void addPath()}>
          Add path...
        </button>
      </section>
    </Tooltip.Provider>
  );
}
