// The trust prompts waiting for the user: the exec credential plugins and the
// SSH bastion host keys, each a queue of which the dialog shows the first.

import type { StateCreator } from "zustand/vanilla";
import type { ExecCredentialDescription, SshHostKeyDescription } from "../../ipc/contextsWire";
import type { KubeconfigSource } from "../../ipc/wire";
import { emptyPrompts, type Prompt, type PromptQueueState } from "./trustQueue";

export interface ExecCredentialPrompt extends Prompt {
  source: KubeconfigSource;
  contextName: string;
  credential: ExecCredentialDescription;
}

export interface SshHostKeyPrompt extends Prompt {
  sshHost: string;
  sshPort: number;
  hostKey: SshHostKeyDescription;
}

export interface TrustFields {
  execCredentialPrompts: PromptQueueState<ExecCredentialPrompt>;
  sshHostKeyPrompts: PromptQueueState<SshHostKeyPrompt>;
}

export interface TrustSlice extends TrustFields {
  setTrustPrompts: <K extends keyof TrustFields>(key: K, prompts: TrustFields[K]) => void;
}

export const createTrustSlice: StateCreator<TrustSlice, [], [], TrustSlice> = (set) => ({
  execCredentialPrompts: emptyPrompts,
  sshHostKeyPrompts: emptyPrompts,
  setTrustPrompts: (key, prompts) => set({ [key]: prompts } as Partial<TrustFields>),
});
