// One key of a Secret: its placeholder until the user reveals it, then its size, its text and a copy.

import { useState } from "react";
import { resourceExplorerRevealSecretKey } from "../../ipc/commands";
import { toErrorInfo } from "../../ipc/errors";
import type { RevealedSecretValue } from "../../ipc/explorerWire";
import { copyToClipboard } from "../../shared/ui";
import type { ObjectSelection } from "./model";
import { newRequestId, usePanelSource, withSource } from "./requests";

export function SecretValueRow({
  selection,
  secretKey,
  placeholder,
  context,
}: {
  selection: ObjectSelection;
  secretKey: string;
  placeholder: string;
  context: string | null;
}) {
  const source = usePanelSource();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [value, setValue] = useState<RevealedSecretValue | null>(null);
  const reveal = () => {
    setBusy(true);
    setError(null);
    resourceExplorerRevealSecretKey(
      withSource(
        { namespace: selection.namespace ?? "", name: selection.name, key: secretKey, context, requestId: newRequestId() },
        source,
      ),
    ).then(
      (v) => {
        setBusy(false);
        setValue(v);
      },
      (err: unknown) => {
        setBusy(false);
        setError(toErrorInfo(err).message);
      },
    );
  };
  return (
    <div className="detail-value secret-value" data-testid="explorer-secret-row">
      <div className="secret-line">
        {value ? (
          <span>{value.text === null ? `binary data (${value.byteLength} bytes)` : `${value.byteLength} bytes`}</span>
        ) : (
          <span className="secret-placeholder mono">{placeholder}</span>
        )}
        {value ? (
          <>
            <button type="button" className="outline-button small" aria-label="explorer-secret-hide" onClick={() => setValue(null)}>
              Hide
            </button>
            {value.text !== null && (
              <button type="button" className="outline-button small" onClick={() => void copyToClipboard(value.text!, "value")}>
                Copy
              </button>
            )}
          </>
        ) : (
          <button
            type="button"
            className="outline-button small"
            aria-label="explorer-secret-reveal"
            aria-busy={busy}
            disabled={busy}
            onClick={reveal}
          >
            Reveal
          </button>
        )}
      </div>
      {value?.text != null && <pre className="secret-text mono">{value.text}</pre>}
      {error && <div className="danger-text">{error}</div>}
    </div>
  );
}
