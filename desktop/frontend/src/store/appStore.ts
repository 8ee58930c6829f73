// The page's one state store, made of one slice per area. Views subscribe to
// single fields with `useAppStore(selector)`; other code reads `getAppState()`
// and changes the state only through its actions.
//
// A slice module never imports this file: it is typed with the slices it
// reads, so the areas and the store import each other in one direction only.

import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { createContextsSlice, type ContextsSlice } from "../features/contexts/contextsSlice";
import { createSidebarSlice, type SidebarSlice } from "../features/contexts/sidebarSlice";
import { createKubeconfigEditorSlice, type KubeconfigEditorSlice } from "../features/kubeconfigEditor/kubeconfigEditorSlice";
import { createSettingsSlice, type SettingsSlice } from "../features/settings/settingsSlice";
import { createTerminalSlice, type TerminalSlice } from "../features/terminal/terminalSlice";
import { createTrustSlice, type TrustSlice } from "../features/trust/trustSlice";
import { createFeedbackSlice, type FeedbackSlice } from "../features/updates/feedbackSlice";
import { createWorkbenchSlice, type WorkbenchSlice } from "../features/workbench/workbenchSlice";
import { createAlertSlice, type AlertSlice } from "../shared/alerts";

export type AppState = AlertSlice &
  SettingsSlice &
  ContextsSlice &
  SidebarSlice &
  WorkbenchSlice &
  TerminalSlice &
  KubeconfigEditorSlice &
  FeedbackSlice &
  TrustSlice;

export const appStore = createStore<AppState>()((...a) => ({
  ...createAlertSlice(...a),
  ...createSettingsSlice(...a),
  ...createContextsSlice(...a),
  ...createSidebarSlice(...a),
  ...createWorkbenchSlice(...a),
  ...createTerminalSlice(...a),
  ...createKubeconfigEditorSlice(...a),
  ...createFeedbackSlice(...a),
  ...createTrustSlice(...a),
}));

export function getAppState(): AppState {
  return appStore.getState();
}

export function useAppStore<R>(selector: (state: AppState) => R): R {
  return useStore(appStore, selector);
}
