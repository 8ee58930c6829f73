// What the two sidebars show beyond the app store: the contexts sidebar's
// loading flag and the namespace sidebar's list, its copy of the current
// namespace and its loaded flag. It lives outside the views so that the loaders
// keep it while a sidebar is collapsed.

import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";

export interface SidebarState {
  contextsLoading: boolean;
  namespaces: string[];
  currentNamespace: string | null;
  namespacesLoaded: boolean;
}

export const sidebarStore = createStore<SidebarState>()(() => ({
  contextsLoading: false,
  namespaces: [],
  currentNamespace: null,
  namespacesLoaded: false,
}));

export function useSidebarState<R>(selector: (s: SidebarState) => R): R {
  return useStore(sidebarStore, selector);
}

export const setContextsLoading = (contextsLoading: boolean) => sidebarStore.setState({ contextsLoading });

export const namespaceListView = {
  setNamespaces: (namespaces: string[]) => sidebarStore.setState({ namespaces }),
  setCurrentNamespace: (currentNamespace: string | null) => sidebarStore.setState({ currentNamespace }),
  setLoaded: (namespacesLoaded: boolean) => sidebarStore.setState({ namespacesLoaded }),
};

/** For tests. */
export function resetSidebarState(): void {
  sidebarStore.setState(sidebarStore.getInitialState(), true);
}
