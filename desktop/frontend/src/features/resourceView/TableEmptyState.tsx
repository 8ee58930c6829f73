// What an empty table says, with a search of every page where the filter only searched this one.

export function TableEmptyState({
  text,
  nameSearch,
  setFilter,
}: {
  text: string;
  nameSearch: string | null;
  setFilter: (t: string) => void;
}) {
  return (
    <div className="table-empty" data-testid="explorer-empty">
      <div>{text}</div>
      {nameSearch && (
        <button type="button" className="table-empty-action" data-testid="explorer-name-search" onClick={() => setFilter(nameSearch)}>
          Search every page for <span className="mono">{nameSearch.split(/\s+/).find((t) => t.startsWith("metadata.name="))}</span>
        </button>
      )}
    </div>
  );
}
