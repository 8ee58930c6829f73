// What the bridge script finds in the webview's page; `__QUELMAR_IPC__`, which it defines, is
// declared with the bridge's interface in src/ipc/bridge.ts.
import type {} from "../src/ipc/bridge.ts";

declare global {
  interface Window {
    webkit?: { messageHandlers?: { quelmarIpc?: { postMessage(text: string): void } } };
  }
  interface Uint8ArrayConstructor {
    /** Newer engines only. */
    fromBase64?: (text: string) => Uint8Array;
  }
}
