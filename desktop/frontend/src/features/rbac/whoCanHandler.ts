// The who-can handler of an enclosing RBAC panel: a who-can button inside the
// panel hands its query here instead of opening a new panel.

import { createContext, useContext } from "react";
import type { WhoCanQuery } from "./model";

export const WhoCanHandlerContext = createContext<((query: WhoCanQuery) => void) | null>(null);

export function useWhoCanHandler(): ((query: WhoCanQuery) => void) | null {
  return useContext(WhoCanHandlerContext);
}
