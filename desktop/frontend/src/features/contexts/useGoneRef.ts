// A ref that turns true once the component that holds it is gone, so that an
// answer arriving later sets no state.

import { useEffect, useRef, type RefObject } from "react";

export function useGoneRef(): RefObject<boolean> {
  const gone = useRef(false);
  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);
  return gone;
}
