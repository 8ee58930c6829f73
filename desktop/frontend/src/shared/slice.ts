// Helpers for the store's slices. Each area exports a slice creator typed
// with the state it reads; src/store/appStore.ts puts them into one store.

export type Setter<T> = (value: T) => void;

/** Makes the plain setter of one field of a slice. */
export function fieldSetter<S>(set: (partial: Partial<S>) => void) {
  return <K extends keyof S>(key: K): Setter<S[K]> =>
    (value) =>
      set({ [key]: value } as unknown as Partial<S>);
}
