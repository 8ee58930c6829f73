// The SSH bastion fields of a SOCKS proxy: host, port, user, password or private key, and where
// target names are resolved. A field shows its error only once a check asked for validation.

import { X } from "lucide-react";
import { dialogOpenFile } from "../../ipc/shell";
import { MaskedInput } from "./MaskedInput";
import { shortenKeyPath, socksFieldErrors, typedSshPort } from "./proxyEditor";
import type { KubernetesContextSocksProxySettings } from "../../ipc/settingsWire";

export function SshTunnelFields({
  socks,
  validate,
  onChange,
}: {
  socks: KubernetesContextSocksProxySettings;
  validate: boolean;
  onChange: (patch: Partial<KubernetesContextSocksProxySettings>) => void;
}) {
  const errors = socksFieldErrors(socks);
  const keyPath = socks.socksProxyPrivateKeyPath ?? "";
  return (
    <div className="ssh-fields">
      <label className="proxy-field">
        <span>
          SSH Host <span className="required">*</span>
        </span>
        <input
          data-testid="socks-host"
          value={socks.socksProxyUrl}
          aria-invalid={validate && errors.host !== null}
          onChange={(e) => onChange({ socksProxyUrl: e.target.value })}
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
          onChange={(e) => onChange({ socksProxyPort: typedSshPort(e.target.value) })}
        />
        {validate && errors.port && <span className="field-error">{errors.port}</span>}
        <span className="settings-help">Defaults to 22.</span>
      </label>
      <label className="proxy-field">
        SSH Username (optional)
        <input
          data-testid="socks-username"
          value={socks.socksProxyUsername}
          onChange={(e) => onChange({ socksProxyUsername: e.target.value })}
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
          onChange={(v) => onChange({ socksProxyPassword: v === "" ? undefined : v })}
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
                (chosen) => chosen !== null && onChange({ socksProxyPrivateKeyPath: chosen }),
                (err: unknown) => console.error("Could not open the file dialog:", err),
              )
            }
          />
          <button
            type="button"
            className="icon-button"
            aria-label="Clear private key path"
            onClick={() => onChange({ socksProxyPrivateKeyPath: "" })}
          >
            <X size={14} />
          </button>
        </span>
        {validate && errors.credentials && <span className="field-error">{errors.credentials}</span>}
        <span className="settings-help">Optional with a password. SSH agent is not used.</span>
      </div>
      <label className="checkbox-row">
        <input type="checkbox" checked={socks.useProxyDns !== false} onChange={(e) => onChange({ useProxyDns: e.target.checked })} />
        Resolve target DNS through the SSH bastion
      </label>
      <p className="settings-help">Resolve hostnames on the bastion. Turn off if only this machine can resolve the cluster address.</p>
    </div>
  );
}
