import { useCallback, useEffect, useRef, useState } from "react";
import { checkAppVersion } from "../../ipc/commands";
import type { VersionPolicyStatus } from "../../ipc/updatesWire";

export type VersionCheckStatus = VersionPolicyStatus | { kind: "error" };

export interface VersionCheckState {
  status: VersionCheckStatus | null;
  isChecking: boolean;
  error: string | null;
  retry: () => void;
}

export const startupCheckFailedMessage = "Could not complete the startup check. Please retry.";

export function passesVersionCheck(status: VersionCheckStatus | null): boolean {
  return status?.kind === "allowed" || status?.kind === "unavailable";
}

/** The start-up version check: runs once on mount, afterwards only through `retry`. */
export function useVersionCheck(): VersionCheckState {
  const [status, setStatus] = useState<VersionCheckStatus | null>(null);
  const [isChecking, setIsChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const gone = useRef(false);

  const run = useCallback(() => {
    if (running.current) return;
    running.current = true;
    setIsChecking(true);
    setError(null);
    checkAppVersion().then(
      (answer) => {
        if (gone.current) return;
        performance.mark("version checked");
        setStatus(answer);
        running.current = false;
        setIsChecking(false);
      },
      () => {
        if (gone.current) return;
        setStatus((prev) => prev ?? { kind: "error" });
        setError(startupCheckFailedMessage);
        running.current = false;
        setIsChecking(false);
      },
    );
  }, []);

  useEffect(() => {
    gone.current = false;
    run();
    return () => {
      gone.current = true;
    };
  }, [run]);

  return { status, isChecking, error, retry: run };
}
