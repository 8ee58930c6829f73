// The explorer's place in a paged list: the continue tokens of the pages passed and the offset of
// each page's first row. A new query starts again at the first page.

import { useState } from "react";
import { cursorFor, firstPage, type PageCursor } from "../resourceView/model";

export function usePageCursor(queryKey: string) {
  const [cursorState, setCursor] = useState<PageCursor>(firstPage(""));
  const cursor = cursorFor(cursorState, queryKey);
  const pageIndex = cursor.tokens.length - 1;
  const offset = cursor.offsets[pageIndex];
  const continueToken = cursor.tokens[pageIndex];

  /** The next page's action, once the current page has a continue token. */
  const nextPage = (nextToken: string | null, rowCount: number) =>
    nextToken
      ? () =>
          setCursor({
            queryKey,
            tokens: [...cursor.tokens, nextToken],
            offsets: [...cursor.offsets, offset + rowCount],
          })
      : null;
  const onPrevious =
    pageIndex > 0 ? () => setCursor({ queryKey, tokens: cursor.tokens.slice(0, -1), offsets: cursor.offsets.slice(0, -1) }) : null;
  const onFirst = pageIndex > 0 ? () => setCursor(firstPage(queryKey)) : null;

  return { pageIndex, offset, continueToken, nextPage, onPrevious, onFirst };
}
