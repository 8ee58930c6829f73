// The two trust dialogs: open exactly while their queue shows an entry, one
// entry at a time. Any way of closing them declines; Escape does nothing while
// a trust call runs.

import { AlertDialog } from "radix-ui";
import { useState, type ReactNode } from "react";
import { errorText } from "../../ipc/errors";
import { useAppStore } from "../../store/appStore";
import { declineCurrentExecCredential, trustCurrentExecCredential } from "./execCredentialTrust";
import {
  formatArgumentList,
  formatCredentialProtocol,
  formatEnvironmentEntries,
  formatInheritedEnvironment,
  formatSourceLine,
} from "./format";
import { declineCurrentSshHostKey, trustCurrentSshHostKey } from "./sshHostKeyTrust";
import "./trust.css";

function Detail({ label, value }: { label: string; value: string }) {
  return (
    <div className="trust-detail">
      <div className="trust-detail-label">{label}</div>
      <div className="trust-detail-value">{value}</div>
    </div>
  );
}

/** Busy flag and error line of a dialog; both reset whenever the shown item changes. */
function useTrustAction(itemKey: string | null, action: () => Promise<void>) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [shownKey, setShownKey] = useState(itemKey);
  if (shownKey !== itemKey) {
    setShownKey(itemKey);
    setBusy(false);
    setError(null);
  }
  const run = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, run };
}

function TrustButtons(props: {
  busy: boolean;
  cancelTestId: string;
  trustTestId: string;
  trustLabel: string;
  tone: "orange" | "red";
  onTrust: () => Promise<void>;
}) {
  return (
    <>
      <AlertDialog.Cancel asChild>
        <button type="button" className="trust-button quiet" disabled={props.busy} data-testid={props.cancelTestId}>
          Cancel
        </button>
      </AlertDialog.Cancel>
      <button
        type="button"
        className={`trust-button ${props.tone}`}
        aria-busy={props.busy}
        data-testid={props.trustTestId}
        onClick={() => void props.onTrust()}
      >
        {props.busy && <span className="trust-spinner" />}
        {props.trustLabel}
      </button>
    </>
  );
}

function TrustFrame(props: {
  testId: string;
  size: "large" | "xlarge";
  title: string;
  busy: boolean;
  onDecline: () => void;
  children: ReactNode;
  error: string | null;
  errorTestId: string;
  buttons: ReactNode;
}) {
  return (
    <AlertDialog.Root open onOpenChange={(open) => !open && !props.busy && props.onDecline()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="trust-overlay" />
        <AlertDialog.Content
          className={`trust-dialog trust-${props.size}`}
          data-testid={props.testId}
          onEscapeKeyDown={(e) => {
            if (props.busy) e.preventDefault();
          }}
        >
          <AlertDialog.Title className="trust-title">{props.title}</AlertDialog.Title>
          <div className="trust-body">{props.children}</div>
          {props.error !== null && (
            <div className="trust-error" data-testid={props.errorTestId} role="alert">
              {props.error}
            </div>
          )}
          <div className="trust-buttons">{props.buttons}</div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}

export function ExecCredentialTrustDialog() {
  const entry = useAppStore((s) => s.execCredentialPrompts.current);
  const { busy, error, run } = useTrustAction(entry?.credential.fingerprint ?? null, trustCurrentExecCredential);
  if (!entry) return null;
  const c = entry.credential;
  return (
    <TrustFrame
      testId="exec-credential-trust-dialog"
      size="xlarge"
      title="Trust kubeconfig credential command?"
      busy={busy}
      onDecline={declineCurrentExecCredential}
      error={error}
      errorTestId="exec-credential-trust-error"
      buttons={
        <TrustButtons
          busy={busy}
          cancelTestId="exec-credential-cancel"
          trustTestId="exec-credential-trust"
          trustLabel="Trust and run"
          tone="orange"
          onTrust={run}
        />
      }
    >
      <AlertDialog.Description className="trust-box warning">
        This kubeconfig requests code execution with Quelmar&apos;s user privileges. Trust is saved only for this exact source, context,
        command, arguments, environment, and host/WSL execution mode. Any change requires approval again.
      </AlertDialog.Description>
      <Detail label="Kubernetes context / user" value={`${c.contextName} / ${c.userName}`} />
      <Detail label="Source kubeconfig" value={formatSourceLine(c)} />
      <Detail label="Execution environment" value={c.executionEnvironment} />
      <hr className="trust-divider" />
      <Detail label="Configured executable" value={c.configuredCommand ?? "(missing)"} />
      <Detail label="Configured arguments (passed separately)" value={formatArgumentList(c.configuredArguments)} />
      <Detail label="Actual host executable" value={c.effectiveCommand} />
      <Detail label="Actual host arguments (passed separately)" value={formatArgumentList(c.effectiveArguments)} />
      <Detail label="Configured environment entries" value={formatEnvironmentEntries(c.configuredEnvironment)} />
      <Detail label="Inherited environment" value={formatInheritedEnvironment(c.excludedInheritedEnvironment)} />
      <Detail label="Credential protocol" value={formatCredentialProtocol(c)} />
      <Detail label="Trust fingerprint" value={c.fingerprint} />
    </TrustFrame>
  );
}

export function SshHostKeyTrustDialog() {
  const entry = useAppStore((s) => s.sshHostKeyPrompts.current);
  const key = entry ? `${entry.hostKey.fingerprint}\0${entry.hostKey.previousFingerprint ?? ""}` : null;
  const { busy, error, run } = useTrustAction(key, trustCurrentSshHostKey);
  if (!entry) return null;
  const k = entry.hostKey;
  const changed = k.reason === "changed";
  return (
    <TrustFrame
      testId="ssh-host-key-trust-dialog"
      size="large"
      title={changed ? "SSH bastion identity changed" : "Trust SSH bastion identity?"}
      busy={busy}
      onDecline={declineCurrentSshHostKey}
      error={error}
      errorTestId="ssh-host-key-trust-error"
      buttons={
        <TrustButtons
          busy={busy}
          cancelTestId="ssh-host-key-cancel"
          trustTestId="ssh-host-key-trust"
          trustLabel={changed ? "Replace trusted key" : "Trust and connect"}
          tone={changed ? "red" : "orange"}
          onTrust={run}
        />
      }
    >
      <AlertDialog.Description className={`trust-box ${changed ? "danger" : "warning"}`}>
        {changed
          ? "The key presented by this bastion differs from the key trusted earlier. This can indicate a man-in-the-middle attack. Replace it only after verifying the new fingerprint through an independent channel."
          : "This is the first explicitly verified connection to this bastion. Compare the SHA-256 fingerprint with a trusted source before continuing."}
      </AlertDialog.Description>
      <p className="trust-note">
        Quelmar observed this key using an unauthenticated key exchange. No SSH username, password, or private key was sent during
        inspection.
      </p>
      <Detail label="SSH endpoint" value={`${k.host}:${k.port}`} />
      <Detail label="Host key algorithm" value={k.algorithm} />
      <Detail label="Observed SHA-256 fingerprint" value={k.fingerprint} />
      {changed && <Detail label="Previously trusted fingerprint" value={k.previousFingerprint ?? "(missing)"} />}
      <Detail label="Quelmar SSH trust store" value={k.knownHostsFile} />
    </TrustFrame>
  );
}

/** Both dialogs, placed once in the ready layout. */
export function TrustDialogs() {
  return (
    <>
      <ExecCredentialTrustDialog />
      <SshHostKeyTrustDialog />
    </>
  );
}
