// The header rows of a context's HTTP proxy: name, value (masked while secret), the secret
// switch and removal, and a button that adds a row.

import { Plus, X } from "lucide-react";
import { MaskedInput } from "./MaskedInput";
import { proxyHeaderNameError, proxyHeaderValueError } from "./settingsDraft";
import type { KubernetesContextProxyHeader } from "../../ipc/settingsWire";

export function ProxyHeadersEditor({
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
