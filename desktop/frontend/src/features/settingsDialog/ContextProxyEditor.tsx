// The per-context proxy form below a context row of the Kubeconfig section:
// headers for an HTTP proxy, an SSH bastion for a SOCKS proxy-url, and a
// connectivity check that applies the edited settings to the live connection.

import type { ReactNode } from "react";
import type { KubeconfigSource } from "../../ipc/wire";
import { sameSource } from "../../shared/kubeconfigSource";
import { useAppStore } from "../../store/appStore";
import { usesSshTunnel } from "../settings/deferredSettings";
import { ConnectivityCheck } from "./ConnectivityCheck";
import { proxyKindOf, proxyOrigin, sshTunnelNeedsFixing } from "./proxyEditor";
import { ProxyHeadersEditor } from "./ProxyHeadersEditor";
import { useProxyCheck } from "./proxyCheck";
import { SshTunnelFields } from "./SshTunnelFields";
import type { KubernetesContextProxyHeader, KubernetesContextSettings, KubernetesContextSocksProxySettings } from "../../ipc/settingsWire";

export interface ContextProxyEditorProps {
  contextName: string;
  source: KubeconfigSource;
  cluster: { name: string; server: string; proxyUrl: string | null } | null;
  settings: KubernetesContextSettings | null;
  onChange: (settings: KubernetesContextSettings) => void;
}

function freshRecord(contextName: string, source: KubeconfigSource): KubernetesContextSettings {
  return {
    contextName,
    source,
    kubernetesContextSocksProxySettings: {
      useSshTunnel: false,
      socksProxyUrl: "",
      socksProxyPort: 22,
      socksProxyUsername: "",
      socksProxyPrivateKeyPath: "",
    },
  };
}

/** One block of the form: a read-only tick saying whether the kubeconfig's proxy-url is of its kind, and the fields when it is. */
function ProxyBlock({ title, active, enableHint, children }: { title: string; active: boolean; enableHint: string; children: ReactNode }) {
  return (
    <div className="proxy-block">
      <label className={`checkbox-row${active ? "" : " not-allowed"}`}>
        <input type="checkbox" checked={active} readOnly disabled={!active} />
        {title}
      </label>
      <p className="settings-help">{active ? "Set by proxy-url in the kubeconfig. Remove it there to disable." : enableHint}</p>
      {active && children}
    </div>
  );
}

export function ContextProxyEditor({ contextName, source, cluster, settings, onChange }: ContextProxyEditorProps) {
  const { check, validate, setValidate, reset, httpCheck, socksCheck } = useProxyCheck(contextName);
  // An edited tunnel shows its errors at once: they hold the settings dialog's Save.
  const saved = useAppStore(
    (s) =>
      s.savableKubernetesContextsSettings.find((e) => e.contextName === contextName && sameSource(e.source, source))
        ?.kubernetesContextSocksProxySettings,
  );

  if (!cluster) return <div className="settings-help">Loading...</div>;
  const record = settings ?? freshRecord(contextName, source);
  const proxyUrl = cluster.proxyUrl ?? "";
  const kind = proxyKindOf(cluster.proxyUrl);
  const origin = proxyOrigin(cluster.proxyUrl);

  const store = (next: KubernetesContextSettings) => {
    reset();
    onChange({ ...next, contextName, source });
  };
  const setSocks = (patch: Partial<KubernetesContextSocksProxySettings>) => {
    const socks = { ...record.kubernetesContextSocksProxySettings, ...patch };
    for (const key of Object.keys(patch) as (keyof KubernetesContextSocksProxySettings)[]) {
      if (patch[key] === undefined) delete socks[key];
    }
    store({ ...record, kubernetesContextSocksProxySettings: socks });
  };
  const setHeaders = (proxyHeaders: KubernetesContextProxyHeader[]) => {
    const http: NonNullable<KubernetesContextSettings["kubernetesContextHttpProxySettings"]> = { proxyHeaders };
    if (origin !== null) http.upstreamProxyOrigin = origin;
    store({ ...record, kubernetesContextHttpProxySettings: http });
  };

  const socks = record.kubernetesContextSocksProxySettings;
  const tunnel = usesSshTunnel(socks);
  const headers = record.kubernetesContextHttpProxySettings?.proxyHeaders ?? [];
  const upstream = record.kubernetesContextHttpProxySettings?.upstreamProxyOrigin;
  const namedHeaders = headers.some((h) => h.name.trim() !== "");

  return (
    <div className="context-proxy-editor" data-testid="context-proxy-editor">
      <ProxyBlock title="HTTP/HTTPS Proxy" active={kind === "http"} enableHint="Add an HTTP/HTTPS proxy-url to the kubeconfig to enable.">
        <label className="proxy-field">
          Proxy URL
          <input value={proxyUrl} disabled title="Edit it in the kubeconfig, then reload the context." />
          <span className="settings-help">Edit it in the kubeconfig, then reload the context.</span>
        </label>
        {proxyUrl.startsWith("http://") ? (
          <>
            <ProxyHeadersEditor headers={headers} onChange={setHeaders} />
            {namedHeaders &&
              (upstream === origin ? (
                <p className="settings-help">Headers are sent only to {origin}.</p>
              ) : (
                <div className="proxy-unpinned" data-testid="proxy-headers-unpinned">
                  These headers were saved for {upstream ?? "an unrecorded proxy"}. Quelmar will not send them to {origin} until you
                  confirm.
                  <button
                    type="button"
                    className="small-button"
                    data-testid="proxy-headers-confirm-upstream"
                    onClick={() => setHeaders(headers)}
                  >
                    Send headers to this proxy
                  </button>
                </div>
              ))}
          </>
        ) : (
          <p className="settings-help">Custom CONNECT headers are only supported for http:// proxy URLs.</p>
        )}
        <ConnectivityCheck state={check} onCheck={() => void httpCheck(record, proxyUrl)} />
      </ProxyBlock>
      <ProxyBlock title="SOCKS Proxy" active={kind === "socks"} enableHint="Add a SOCKS proxy-url to the kubeconfig to enable.">
        <label className="proxy-field">
          SOCKS Proxy URL
          <input value={proxyUrl} disabled title="Edit it in the kubeconfig, then reload the context." />
          <span className="settings-help">From the kubeconfig. Used directly unless the SSH tunnel below is on.</span>
        </label>
        <label className="checkbox-row">
          <input
            type="checkbox"
            role="switch"
            data-testid="socks-use-ssh-tunnel"
            checked={tunnel}
            onChange={(e) => {
              setValidate(false);
              setSocks({ useSshTunnel: e.target.checked });
            }}
          />
          Create a local SOCKS proxy through SSH
        </label>
        <p className="settings-help">
          Turn on when the cluster is behind an SSH bastion. The kubeconfig URL should then point at the local listener, usually
          socks5://localhost:1080.
        </p>
        {tunnel && <SshTunnelFields socks={socks} validate={validate || sshTunnelNeedsFixing(socks, saved)} onChange={setSocks} />}
        <ConnectivityCheck
          state={check}
          onCheck={() => void socksCheck(record, proxyUrl)}
          testIds={{ button: "socks-check-connectivity", success: "socks-check-success", failed: "socks-check-failed" }}
        />
      </ProxyBlock>
    </div>
  );
}
