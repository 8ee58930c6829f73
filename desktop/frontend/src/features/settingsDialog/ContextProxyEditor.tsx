// The per-context proxy form below a context row of the Kubeconfig section:
// headers for an HTTP proxy, an SSH bastion for a SOCKS proxy-url, and a
// connectivity check that applies the edited settings to the live connection.

import { Eye, EyeOff, Plus, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { getHttpHeaderProxyLastError, kubernetesWrapperCheckConnectivity } from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { dialogOpenFile } from "../../ipc/shell";
import type { KubeconfigSource } from "../../ipc/wire";
import { getAppState } from "../../store/appStore";
import { applyProxyPlanForCheck } from "../contexts/contextSwitching";
import { proxyHeadersControlError } from "../contexts/proxyPlan";
import { usesSshTunnel } from "../settings/deferredSettings";
import {
  atLeastOneSecond,
  headersForCheck,
  proxyKindOf,
  proxyOrigin,
  shortenKeyPath,
  socksCheckPlan,
  socksFieldErrors,
  socksRecordValid,
  typedSshPort,
} from "./proxyEditor";
import { proxyHeaderNameError, proxyHeaderValueError } from "./settingsDraft";
import type { KubernetesContextProxyHeader, KubernetesContextSettings, KubernetesContextSocksProxySettings } from "../../ipc/settingsWire";

export interface ContextProxyEditorProps {
  contextName: string;
  source: KubeconfigSource;
  cluster: { name: string; server: string; proxyUrl: string | null } | null;
  settings: KubernetesContextSettings | null;
  onChange: (settings: KubernetesContextSettings) => void;
}

export function MaskedInput({
  label,
  value,
  onChange,
  testId,
  invalid,
  placeholder,
}: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  testId?: string;
  invalid?: boolean;
  placeholder?: string;
}) {
  const [shown, setShown] = useState(false);
  return (
    <span className="masked-input">
      <input
        type={shown ? "text" : "password"}
        aria-label={label}
        data-testid={testId}
        value={value}
        placeholder={placeholder}
        aria-invalid={invalid}
        autoComplete="off"
        onChange={(e) => onChange(e.target.value)}
      />
      <button type="button" className="icon-button" aria-label={`${shown ? "Hide" : "Show"} ${label}`} onClick={() => setShown(!shown)}>
        {shown ? <EyeOff size={14} /> : <Eye size={14} />}
      </button>
    </span>
  );
}

function ProxyHeadersEditor({
  headers,
  onChange,
}: {
  headers: KubernetesContextProxyHeader[];
  onChange: (headers: KubernetesContextProxyHeader[]) => void;
}) {
  const update = (i: number, patch: Partial<KubernetesContextProxyHeader>) =>
    onChange(headers.map((h, j) => (j === i ? { ...h, ...patch } : h)));
  return (
    <div className="proxy-headers">
      <div className="setting-label">Proxy Headers</div>
      <p className="settings-help">
        Sent to the proxy with each CONNECT request, not to the API server. Applies to Quelmar and kubectl. Secret values are kept in the OS
        credential store.
      </p>
      {headers.map((h, i) => {
        const nameError = proxyHeaderNameError(h.name);
        const valueError = proxyHeaderValueError(h.value);
        const shownName = h.name === "" ? "(unnamed)" : h.name;
        return (
          <div key={h.id} className="proxy-header-row">
            <span className="proxy-header-field">
              <input
                placeholder="Header name"
                data-testid={`proxy-header-name-${i}`}
                value={h.name}
                aria-invalid={nameError !== null}
                onChange={(e) => update(i, { name: e.target.value })}
              />
              {nameError && <span className="field-error">{nameError}</span>}
            </span>
            <span className="proxy-header-field">
              {h.isSecret ? (
                <MaskedInput
                  label={`value for header ${shownName}`}
                  testId={`proxy-header-value-${i}`}
                  placeholder="Header value"
                  value={h.value ?? ""}
                  invalid={valueError !== null}
                  onChange={(value) => update(i, { value })}
                />
              ) : (
                <input
                  placeholder="Header value"
                  data-testid={`proxy-header-value-${i}`}
                  value={h.value ?? ""}
                  aria-invalid={valueError !== null}
                  onChange={(e) => update(i, { value: e.target.value })}
                />
              )}
              {valueError && <span className="field-error">{valueError}</span>}
            </span>
            <label className="checkbox-row" title="Store this value in your OS credential store instead of settings.json">
              <input
                type="checkbox"
                data-testid={`proxy-header-secret-${i}`}
                checked={h.isSecret}
                onChange={(e) => update(i, { isSecret: e.target.checked })}
              />
              Secret
            </label>
            <button
              type="button"
              className="icon-button"
              aria-label={`Remove header ${shownName}`}
              data-testid={`proxy-header-remove-${i}`}
              onClick={() => onChange(headers.filter((_, j) => j !== i))}
            >
              <X size={14} />
            </button>
          </div>
        );
      })}
      <button
        type="button"
        className="small-button"
        data-testid="proxy-header-add"
        onClick={() => onChange([...headers, { id: crypto.randomUUID(), name: "", value: "", isSecret: true }])}
      >
        <Plus size={12} /> Add header
      </button>
    </div>
  );
}

interface CheckState {
  loading: boolean;
  success: boolean | null;
  error: string | null;
}
const idle: CheckState = { loading: false, success: null, error: null };

/** Keeps the nearest scrolling box above `from` where it is while `active`, unless the user scrolls it. */
function useScrollHold(from: React.RefObject<HTMLElement | null>, active: boolean) {
  useEffect(() => {
    if (!active) return;
    let box: HTMLElement | null = from.current?.parentElement ?? null;
    while (box && !(box.scrollHeight > box.clientHeight && getComputedStyle(box).overflowY !== "visible")) {
      box = box.parentElement;
    }
    if (!box) return;
    const target = box;
    let held = target.scrollTop;
    let lastInput = 0;
    const input = () => {
      lastInput = Date.now();
    };
    const events = ["wheel", "touchstart", "pointerdown", "keydown"] as const;
    events.forEach((e) => target.addEventListener(e, input, { passive: true }));
    let frame = requestAnimationFrame(function hold() {
      if (target.scrollTop !== held) {
        if (Date.now() - lastInput < 500) held = target.scrollTop;
        else target.scrollTop = held;
      }
      frame = requestAnimationFrame(hold);
    });
    return () => {
      cancelAnimationFrame(frame);
      events.forEach((e) => target.removeEventListener(e, input));
    };
  }, [from, active]);
}

function CheckResult({ state, successId, failedId }: { state: CheckState; successId?: string; failedId?: string }) {
  if (state.success === true) {
    return (
      <div className="check-ok" data-testid={successId}>
        Connectivity check successful
      </div>
    );
  }
  if (state.success === false) {
    return (
      <div className="check-failed" data-testid={failedId}>
        Connectivity check failed{state.error ? `: ${state.error}` : ""}
      </div>
    );
  }
  return null;
}

async function lastForwarderError(): Promise<string | null> {
  try {
    return await getHttpHeaderProxyLastError();
  } catch {
    return null;
  }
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

export function ContextProxyEditor({ contextName, source, cluster, settings, onChange }: ContextProxyEditorProps) {
  const [check, setCheck] = useState<CheckState>(idle);
  const [validate, setValidate] = useState(false);
  const httpButton = useRef<HTMLButtonElement>(null);
  const socksButton = useRef<HTMLButtonElement>(null);
  useScrollHold(httpButton, check.loading);
  useScrollHold(socksButton, check.loading);

  if (!cluster) return <div className="settings-help">Loading...</div>;
  const record = settings ?? freshRecord(contextName, source);
  const proxyUrl = cluster.proxyUrl ?? "";
  const kind = proxyKindOf(cluster.proxyUrl);
  const origin = proxyOrigin(cluster.proxyUrl);

  const store = (next: KubernetesContextSettings) => {
    setCheck(idle);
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

  const probe = async (onFalse: () => Promise<string>, onFailure: (err: unknown) => Promise<string>) => {
    try {
      const ok = await atLeastOneSecond(kubernetesWrapperCheckConnectivity({ contextName }));
      if (ok) {
        setCheck({ loading: false, success: true, error: null });
        getAppState().setReFetchKubernetesNamespaces(true);
      } else {
        setCheck({ loading: false, success: false, error: await onFalse() });
      }
    } catch (err) {
      setCheck({ loading: false, success: false, error: await onFailure(err) });
    }
  };

  const httpCheck = async () => {
    if (check.loading) return;
    const headers = headersForCheck(record, proxyUrl);
    // A header that could break its line never leaves the page.
    const invalid = proxyHeadersControlError(headers);
    if (invalid !== null) {
      setCheck({ loading: false, success: false, error: invalid });
      return;
    }
    setCheck({ loading: true, success: null, error: null });
    if (headers.length === 0) {
      await probe(
        async () => "Cluster health check failed",
        async (err) => errorText(err),
      );
      return;
    }
    let applied: true | { message: string };
    try {
      applied = await atLeastOneSecond(
        applyProxyPlanForCheck(contextName, {
          mode: "httpHeaders",
          headers,
          enableWslListener: getAppState().enableWslSocksListener,
          expectedUpstream: record.kubernetesContextHttpProxySettings?.upstreamProxyOrigin ?? null,
        }),
      );
    } catch (err) {
      applied = { message: errorText(err) };
    }
    if (applied !== true) {
      const message = applied.message;
      setCheck({ loading: false, success: false, error: (await lastForwarderError()) ?? message });
      return;
    }
    await probe(
      async () => (await lastForwarderError()) ?? "Cluster health check failed",
      async (err) => (await lastForwarderError()) ?? errorText(err),
    );
  };

  const socksCheck = async () => {
    if (check.loading) return;
    const socks = record.kubernetesContextSocksProxySettings;
    if (usesSshTunnel(socks)) setValidate(true);
    if (!socksRecordValid(socks)) return;
    setCheck({ loading: true, success: null, error: null });
    const plan = socksCheckPlan(record, proxyUrl, getAppState().enableWslSocksListener);
    let applied: true | { message: string };
    if ("message" in plan && !("mode" in plan)) {
      applied = plan;
    } else {
      try {
        applied = await atLeastOneSecond(applyProxyPlanForCheck(contextName, plan));
      } catch (err) {
        applied = { message: errorText(err) };
      }
    }
    if (applied !== true) {
      setCheck({ loading: false, success: false, error: applied.message });
      return;
    }
    await probe(
      async () => "Cluster health check failed",
      async (err) => errorText(err),
    );
  };

  const socks = record.kubernetesContextSocksProxySettings;
  const tunnel = usesSshTunnel(socks);
  const errors = socksFieldErrors(socks);
  const headers = record.kubernetesContextHttpProxySettings?.proxyHeaders ?? [];
  const upstream = record.kubernetesContextHttpProxySettings?.upstreamProxyOrigin;
  const namedHeaders = headers.some((h) => h.name.trim() !== "");
  const keyPath = socks.socksProxyPrivateKeyPath ?? "";

  return (
    <div className="context-proxy-editor" data-testid="context-proxy-editor">
      <div className="proxy-block">
        <label className={`checkbox-row${kind === "http" ? "" : " not-allowed"}`}>
          <input type="checkbox" checked={kind === "http"} readOnly disabled={kind !== "http"} />
          HTTP/HTTPS Proxy
        </label>
        <p className="settings-help">
          {kind === "http"
            ? "Set by proxy-url in the kubeconfig. Remove it there to disable."
            : "Add an HTTP/HTTPS proxy-url to the kubeconfig to enable."}
        </p>
        {kind === "http" && (
          <>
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
            <button type="button" ref={httpButton} className="small-button" aria-busy={check.loading} onClick={() => void httpCheck()}>
              {check.loading ? "Checking..." : "Check Connectivity"}
            </button>
            <CheckResult state={check} />
          </>
        )}
      </div>
      <div className="proxy-block">
        <label className={`checkbox-row${kind === "socks" ? "" : " not-allowed"}`}>
          <input type="checkbox" checked={kind === "socks"} readOnly disabled={kind !== "socks"} />
          SOCKS Proxy
        </label>
        <p className="settings-help">
          {kind === "socks"
            ? "Set by proxy-url in the kubeconfig. Remove it there to disable."
            : "Add a SOCKS proxy-url to the kubeconfig to enable."}
        </p>
        {kind === "socks" && (
          <>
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
            {tunnel && (
              <div className="ssh-fields">
                <label className="proxy-field">
                  <span>
                    SSH Host <span className="required">*</span>
                  </span>
                  <input
                    data-testid="socks-host"
                    value={socks.socksProxyUrl}
                    aria-invalid={validate && errors.host !== null}
                    onChange={(e) => setSocks({ socksProxyUrl: e.target.value })}
                  />
                  {validate && errors.host && <span className="field-error">{errors.host}</span>}
                  <span className="settings-help">Bastion hostname or IP, without a username.</span>
                </label>
                <label className="proxy-field">
                  SSH Port
                  <input
                    data-testid="socks-port"
                    type="number"
                    value={socks.socksProxyPort ?? 22}
                    aria-invalid={validate && errors.port !== null}
                    onChange={(e) => setSocks({ socksProxyPort: typedSshPort(e.target.value) })}
                  />
                  {validate && errors.port && <span className="field-error">{errors.port}</span>}
                  <span className="settings-help">Defaults to 22.</span>
                </label>
                <label className="proxy-field">
                  SSH Username (optional)
                  <input
                    data-testid="socks-username"
                    value={socks.socksProxyUsername}
                    onChange={(e) => setSocks({ socksProxyUsername: e.target.value })}
                  />
                  <span className="settings-help">Leave blank to use your OS username.</span>
                </label>
                <div className="proxy-field">
                  SSH Password
                  <MaskedInput
                    label="proxy password"
                    testId="socks-password"
                    value={socks.socksProxyPassword ?? ""}
                    invalid={validate && errors.credentials !== null}
                    onChange={(v) => setSocks({ socksProxyPassword: v === "" ? undefined : v })}
                  />
                  {validate && errors.credentials && <span className="field-error">{errors.credentials}</span>}
                  <span className="settings-help">Optional with a private key. Stored in the OS credential store.</span>
                </div>
                <div className="proxy-field">
                  SSH Private Key Path
                  <span className="key-path">
                    <input
                      readOnly
                      placeholder="Select file"
                      value={shortenKeyPath(keyPath, 48)}
                      title={keyPath}
                      aria-invalid={validate && errors.credentials !== null}
                      onClick={() =>
                        dialogOpenFile(keyPath || undefined).then(
                          (chosen) => chosen !== null && setSocks({ socksProxyPrivateKeyPath: chosen }),
                          (err: unknown) => console.error("Could not open the file dialog:", err),
                        )
                      }
                    />
                    <button
                      type="button"
                      className="icon-button"
                      aria-label="Clear private key path"
                      onClick={() => setSocks({ socksProxyPrivateKeyPath: "" })}
                    >
                      <X size={14} />
                    </button>
                  </span>
                  {validate && errors.credentials && <span className="field-error">{errors.credentials}</span>}
                  <span className="settings-help">Optional with a password. SSH agent is not used.</span>
                </div>
                <label className="checkbox-row">
                  <input
                    type="checkbox"
                    checked={socks.useProxyDns !== false}
                    onChange={(e) => setSocks({ useProxyDns: e.target.checked })}
                  />
                  Resolve target DNS through the SSH bastion
                </label>
                <p className="settings-help">
                  Resolve hostnames on the bastion. Turn off if only this machine can resolve the cluster address.
                </p>
              </div>
            )}
            <button
              type="button"
              ref={socksButton}
              className="small-button"
              data-testid="socks-check-connectivity"
              aria-busy={check.loading}
              onClick={() => void socksCheck()}
            >
              {check.loading ? "Checking..." : "Check Connectivity"}
            </button>
            <CheckResult state={check} successId="socks-check-success" failedId="socks-check-failed" />
          </>
        )}
      </div>
    </div>
  );
}
