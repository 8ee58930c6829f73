import { appStore } from "../store/appStore";

/** Puts the page's store back to its initial state; only tests start a page twice. */
export function resetAppStore(): void {
  appStore.setState(appStore.getInitialState(), true);
}
