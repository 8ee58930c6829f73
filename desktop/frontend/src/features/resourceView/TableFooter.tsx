// The table's footer: which rows of the list the page shows, and the page size and paging controls.

import { DropdownMenu } from "radix-ui";
import { ChevronLeft, ChevronRight, ChevronsLeft } from "lucide-react";
import { IconButton } from "../../shared/ui";
import { footerText, pageSizes } from "./table";
import type { ResourceTableProps } from "./resourceTableProps";

export function TableFooter(p: ResourceTableProps & { matchCount: number }) {
  const data = p.list.data;
  const pageRows = data?.rows.length ?? 0;
  return (
    <div className="table-footer">
      <span data-testid="explorer-page-range">
        {data
          ? footerText({
              offset: p.offset,
              rowCount: pageRows,
              matchCount: p.matchCount,
              filtering: p.freeText !== "",
              continueToken: data.continueToken,
              remainingItemCount: data.remainingItemCount,
              reloading: p.list.isLoading,
            })
          : ""}
      </span>
      {!p.hidePaging && (
        <span className="table-paging">
          <DropdownMenu.Root>
            <DropdownMenu.Trigger asChild>
              <button type="button" className="ghost-button" aria-label="explorer-page-size">
                {p.pageSize} / page
              </button>
            </DropdownMenu.Trigger>
            <DropdownMenu.Portal>
              <DropdownMenu.Content className="menu" align="end">
                {pageSizes.map((n) => (
                  <DropdownMenu.Item
                    key={n}
                    className="menu-item"
                    style={n === p.pageSize ? { color: "var(--accent-500)" } : undefined}
                    onSelect={() => p.setPageSize(n)}
                  >
                    {n} / page
                  </DropdownMenu.Item>
                ))}
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
          <IconButton label="explorer-first-page" title="First page" disabled={!p.onFirst} onClick={() => p.onFirst?.()}>
            <ChevronsLeft size={14} />
          </IconButton>
          <IconButton label="explorer-previous-page" title="Previous page" disabled={!p.onPrevious} onClick={() => p.onPrevious?.()}>
            <ChevronLeft size={14} />
          </IconButton>
          <span className="page-number">Page {p.pageIndex + 1}</span>
          <IconButton label="explorer-next-page" title="Next page" disabled={!p.onNext} onClick={() => p.onNext?.()}>
            <ChevronRight size={14} />
          </IconButton>
        </span>
      )}
    </div>
  );
}
