// Trust of SSH bastion host keys: asks the back end whether the key a bastion
// presents is confirmed and, when it is not, queues one dialog per identity.

import { inspectSshHostKey, trustSshHostKey } from "../../ipc/commands";
import type { SshHostKeyDescription } from "../../ipc/contextsWire";
import { getAppState } from "../../store/appStore";
import { TrustQueue, trustCurrent } from "./trustQueue";
import type { SshHostKeyPrompt } from "./trustSlice";

export type { SshHostKeyPrompt };

export function hostKeyIdentity(key: SshHostKeyDescription): string {
  return [key.host, String(key.port), key.fingerprint, key.previousFingerprint ?? ""].join("\0");
}

export const sshHostKeyQueue = new TrustQueue<SshHostKeyPrompt>(
  (p) => hostKeyIdentity(p.hostKey),
  () => getAppState().sshHostKeyPrompts,
  (prompts) => getAppState().setTrustPrompts("sshHostKeyPrompts", prompts),
);

export const sshChangedMessage = "The SSH host identity changed while this dialog was open. Review the updated details.";

/** True when the key is confirmed already or the user trusted it; false when declined. */
export async function confirmSshHostKey(sshHost: string, sshPort: number): Promise<boolean> {
  const preflight = await inspectSshHostKey({ sshHost, sshPort });
  if (!preflight.requiresConfirmation) return true;
  const hostKey = preflight.hostKey;
  return new Promise<boolean>((resolve) => sshHostKeyQueue.enqueue({ sshHost, sshPort, hostKey }, resolve));
}

/** The dialog's trust button; fails with the text its error line shows. */
export function trustCurrentSshHostKey(): Promise<void> {
  return trustCurrent(sshHostKeyQueue, {
    trust: (e) =>
      trustSshHostKey({
        sshHost: e.sshHost,
        sshPort: e.sshPort,
        fingerprint: e.hostKey.fingerprint,
        previousFingerprint: e.hostKey.previousFingerprint,
      }),
    inspect: (e) => inspectSshHostKey({ sshHost: e.sshHost, sshPort: e.sshPort }),
    approved: (again) => !again.requiresConfirmation,
    updated: (e, again) => (hostKeyIdentity(again.hostKey) !== hostKeyIdentity(e.hostKey) ? { ...e, hostKey: again.hostKey } : null),
    changedMessage: sshChangedMessage,
  });
}

export function declineCurrentSshHostKey(): void {
  sshHostKeyQueue.resolve(false);
}
