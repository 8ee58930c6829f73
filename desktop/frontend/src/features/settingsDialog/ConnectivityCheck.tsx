// The "Check Connectivity" button of a proxy block and the result under it. While a check runs
// the list around the form stays where it is, so the result appears under the pressed button.

import { useEffect, useRef } from "react";
import type { CheckState } from "./proxyCheck";

/** Keeps the nearest scrolling box above `from` where it is while `active`, unless the user scrolls it. */
function useScrollHold(from: React.RefObject<HTMLElement | null>, active: boolean) {
  useEffect(() => {
    if (!active) return;
    let box: HTMLElement | null = from.current?.parentElement ?? null;
    while (box && !(box.scrollHeight > box.clientHeight && getComputedStyle(box).overflowY !== "visible")) {
      box = box.parentElement;
    }
    if (!box) return;
    const target = box;
    let held = target.scrollTop;
    let lastInput = 0;
    const input = () => {
      lastInput = Date.now();
    };
    const events = ["wheel", "touchstart", "pointerdown", "keydown"] as const;
    events.forEach((e) => target.addEventListener(e, input, { passive: true }));
    let frame = requestAnimationFrame(function hold() {
      if (target.scrollTop !== held) {
        if (Date.now() - lastInput < 500) held = target.scrollTop;
        else target.scrollTop = held;
      }
      frame = requestAnimationFrame(hold);
    });
    return () => {
      cancelAnimationFrame(frame);
      events.forEach((e) => target.removeEventListener(e, input));
    };
  }, [from, active]);
}

function CheckResult({ state, successId, failedId }: { state: CheckState; successId?: string; failedId?: string }) {
  if (state.success === true) {
    return (
      <div className="check-ok" data-testid={successId}>
        Connectivity check successful
      </div>
    );
  }
  if (state.success === false) {
    return (
      <div className="check-failed" data-testid={failedId}>
        Connectivity check failed{state.error ? `: ${state.error}` : ""}
      </div>
    );
  }
  return null;
}

export function ConnectivityCheck({
  state,
  onCheck,
  testIds,
}: {
  state: CheckState;
  onCheck: () => void;
  testIds?: { button: string; success: string; failed: string };
}) {
  const button = useRef<HTMLButtonElement>(null);
  useScrollHold(button, state.loading);
  return (
    <>
      <button type="button" ref={button} className="small-button" data-testid={testIds?.button} aria-busy={state.loading} onClick={onCheck}>
        {state.loading ? "Checking..." : "Check Connectivity"}
      </button>
      <CheckResult state={state} successId={testIds?.success} failedId={testIds?.failed} />
    </>
  );
}
