// What the two sidebars show beyond the contexts slice: the contexts sidebar's
// loading flag and the namespace sidebar's list, its copy of the current
// namespace and its loaded flag. They live in the store rather than in the
// views so that the loaders keep them while a sidebar is collapsed.

import type { StateCreator } from "zustand/vanilla";
import { fieldSetter, type Setter } from "../../shared/slice";

/** What the namespace sidebar lends the loader: its list, its copy of the current namespace, its loaded flag. */
export interface NamespaceListView {
  setNamespaces: (names: string[]) => void;
  setCurrentNamespace: (name: string | null) => void;
  setLoaded: (loaded: boolean) => void;
}

export interface SidebarSlice {
  contextsLoading: boolean;
  sidebarNamespaces: string[];
  sidebarCurrentNamespace: string | null;
  sidebarNamespacesLoaded: boolean;
  setContextsLoading: Setter<boolean>;
  namespaceListView: NamespaceListView;
}

export const createSidebarSlice: StateCreator<SidebarSlice, [], [], SidebarSlice> = (set) => {
  const field = fieldSetter<SidebarSlice>(set);
  return {
    contextsLoading: false,
    sidebarNamespaces: [],
    sidebarCurrentNamespace: null,
    sidebarNamespacesLoaded: false,
    setContextsLoading: field("contextsLoading"),
    namespaceListView: {
      setNamespaces: field("sidebarNamespaces"),
      setCurrentNamespace: field("sidebarCurrentNamespace"),
      setLoaded: field("sidebarNamespacesLoaded"),
    },
  };
};
