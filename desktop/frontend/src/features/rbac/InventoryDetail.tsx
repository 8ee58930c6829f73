// The object detail of an inventory entry: the open object of the entry's
// history, with the list item's summary as fallback and, for a ServiceAccount,
// its bindings as the access tab.

import { kindKey } from "../resourceView/kinds";
import type { DetailHistory, ObjectSelection } from "../resourceView/model";
import { moveHistory, pushHistory } from "../resourceView/history";
import { ObjectDetailView } from "../resourceView/ObjectDetailView";
import { entryKinds, fallbackSections, type InventoryEntry, type RbacInventoryList } from "./model";
import { SubjectBindingsList } from "./SubjectBindingsList";

export function InventoryDetail({
  entry,
  history,
  opened,
  items,
  context,
  isPinned,
  refreshTick,
  setHistory,
  onClose,
  onOpenLink,
}: {
  entry: InventoryEntry;
  history: DetailHistory;
  /** The history's current object. */
  opened: ObjectSelection;
  /** The entry's list, whose matching item gives the fallback sections. */
  items: RbacInventoryList["items"];
  context: string | null;
  isPinned: boolean;
  refreshTick: number;
  setHistory: (f: (h: DetailHistory) => DetailHistory) => void;
  onClose: () => void;
  /** Opens an object that a binding link names, in its own inventory entry. */
  onOpenLink: (s: ObjectSelection) => void;
}) {
  const openedItem =
    kindKey(opened.kind) === kindKey(entryKinds[entry])
      ? items.find((i) => i.name === opened.name && ((i as { namespace?: string }).namespace ?? null) === opened.namespace)
      : undefined;
  return (
    <ObjectDetailView
      selection={opened}
      context={context}
      isPinned={isPinned}
      refreshTick={refreshTick}
      canBack={history.index > 0}
      canForward={history.index < history.entries.length - 1}
      onBack={() => setHistory((h) => moveHistory(h, -1))}
      onForward={() => setHistory((h) => moveHistory(h, 1))}
      onNavigate={(s) => setHistory((h) => pushHistory(h, s))}
      onClose={onClose}
      fallbackSections={openedItem ? fallbackSections(entry, openedItem) : undefined}
      renderAccess={({ name, namespace: ns, context: accessContext, refreshTick: accessTick, onRetry }) => (
        <SubjectBindingsList
          subject={{ kind: "ServiceAccount", name, namespace: ns }}
          context={accessContext}
          refresh={accessTick}
          onRetry={onRetry}
          onOpen={onOpenLink}
        />
      )}
    />
  );
}
