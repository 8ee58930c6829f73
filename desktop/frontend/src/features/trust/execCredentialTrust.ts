// Trust of exec credential plugins: asks the back end whether a context's
// plugin needs approval and, when it does, queues one dialog per plugin.

import { inspectExecCredential, trustExecCredential } from "../../ipc/commands";
import type { KubeconfigSource } from "../../ipc/wire";
import { getAppState } from "../../store/appStore";
import { TrustQueue, trustCurrent } from "./trustQueue";
import type { ExecCredentialPrompt } from "./trustSlice";

export type { ExecCredentialPrompt };

export const execCredentialQueue = new TrustQueue<ExecCredentialPrompt>(
  (p) => p.credential.fingerprint,
  () => getAppState().execCredentialPrompts,
  (prompts) => getAppState().setTrustPrompts("execCredentialPrompts", prompts),
);

export const missingDescriptionMessage = "Exec credential confirmation was required without a credential description";
export const execChangedMessage = "The kubeconfig changed while this dialog was open. Review the updated details.";

/** True when no approval is needed or the user trusted the plugin; false when declined. */
export async function confirmExecCredential(source: KubeconfigSource, contextName: string): Promise<boolean> {
  const preflight = await inspectExecCredential({ source, contextName });
  if (!preflight.requiresConfirmation) return true;
  const credential = preflight.credential;
  if (!credential) throw new Error(missingDescriptionMessage);
  return new Promise<boolean>((resolve) => execCredentialQueue.enqueue({ source, contextName, credential }, resolve));
}

/** The dialog's "Trust and run"; fails with the text its error line shows. */
export function trustCurrentExecCredential(): Promise<void> {
  return trustCurrent(execCredentialQueue, {
    trust: (e) => trustExecCredential({ source: e.source, contextName: e.contextName, fingerprint: e.credential.fingerprint }),
    inspect: (e) => inspectExecCredential({ source: e.source, contextName: e.contextName }),
    approved: (again) => !again.requiresConfirmation,
    updated: (e, again) =>
      again.credential && again.credential.fingerprint !== e.credential.fingerprint ? { ...e, credential: again.credential } : null,
    changedMessage: execChangedMessage,
  });
}

export function declineCurrentExecCredential(): void {
  execCredentialQueue.resolve(false);
}
