// Events the back end broadcasts to the page.

import { bridge, type UnlistenFn } from "./bridge";
import type { KubectlEditEventPayload, PtyDataPayload } from "./terminalWire";

export interface EventMap {
  "kubeconfig-changed": null;
  "kubeconfig-context-changed": null;
  "kubeconfig-namespace-changed": null;
  "kubeconfig-write-failed": null;
  "kubeconfig-watcher-failed": string;
  "kubectl-edit-data": KubectlEditEventPayload;
  "kubectl-edit-watcher-failed": string;
}

export type EventName = keyof EventMap;

export function listenEvent<K extends EventName>(event: K, onPayload: (payload: EventMap[K]) => void): Promise<UnlistenFn> {
  return bridge().listen<EventMap[K]>(event, (e) => onPayload(e.payload));
}

/** Terminal output of one session; `{id}` is the session id in decimal. */
export function listenPtyData(sessionId: number, onPayload: (payload: PtyDataPayload) => void): Promise<UnlistenFn> {
  return bridge().listen<PtyDataPayload>(`pty-data-${sessionId}`, (e) => onPayload(e.payload));
}

/**
 * Registers a listener for the life of an owner that may go away before the
 * registration completes: the returned function removes it either way.
 */
export function scopedListener(register: () => Promise<UnlistenFn>): () => void {
  let gone = false;
  let unlisten: UnlistenFn | null = null;
  register().then(
    (fn) => {
      if (gone) fn();
      else unlisten = fn;
    },
    (err: unknown) => console.error("Failed to register an event listener:", err),
  );
  return () => {
    gone = true;
    unlisten?.();
    unlisten = null;
  };
}
