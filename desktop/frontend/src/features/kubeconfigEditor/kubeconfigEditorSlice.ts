// Kubeconfig editor panels with unsaved changes, and the one whose closing
// waits for the user's answer.

import type { StateCreator } from "zustand/vanilla";
import type { Setter } from "../../shared/slice";

export interface KubeconfigEditorSlice {
  kubeconfigEditorDirtyIds: string[];
  kubeconfigEditorPendingCloseId: string | null;
  setKubeconfigEditorPendingCloseId: Setter<string | null>;
  setKubeconfigEditorDirty: (panelId: string, dirty: boolean) => void;
}

export const createKubeconfigEditorSlice: StateCreator<KubeconfigEditorSlice, [], [], KubeconfigEditorSlice> = (set, get) => ({
  kubeconfigEditorDirtyIds: [],
  kubeconfigEditorPendingCloseId: null,
  setKubeconfigEditorPendingCloseId: (id) => set({ kubeconfigEditorPendingCloseId: id }),
  setKubeconfigEditorDirty: (panelId, dirty) => {
    const ids = get().kubeconfigEditorDirtyIds;
    if (ids.includes(panelId) === dirty) return;
    set({ kubeconfigEditorDirtyIds: dirty ? [...ids, panelId] : ids.filter((id) => id !== panelId) });
  },
});
