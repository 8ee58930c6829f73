// The settings dialog's About section: the version, the build id when there is
// one, and the debug-mode switch, which acts at once and not through the draft.

import { useEffect, useState } from "react";
import { getBuildId, setDebugMode } from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { appVersion } from "../../ipc/shell";
import { getAppState, useAppStore } from "../../store/appStore";
import { SettingRow } from "./settingRows";

export function AboutSection() {
  const [version, setVersion] = useState("");
  const [buildId, setBuildId] = useState<string | null>(null);
  const isDebugMode = useAppStore((s) => s.isDebugMode);
  useEffect(() => {
    let live = true;
    appVersion().then(
      (v) => live && setVersion(v),
      (err: unknown) => console.error("Failed to resolve app version:", err),
    );
    getBuildId().then(
      (id) => live && setBuildId(id),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  const toggleDebug = () => {
    const next = !getAppState().isDebugMode;
    getAppState().setIsDebugMode(next);
    setDebugMode({ enabled: next }).catch((err: unknown) =>
      getAppState().setAlert({ status: "error", message: `Could not update debug mode: ${errorText(err)}` }),
    );
  };
  return (
    <section className="settings-section">
      <h3>Version</h3>
      <div className="mono" data-testid="about-version">
        QuelmarIDE {version}
      </div>
      {buildId !== null && <div data-testid="about-build-id">Build {buildId}</div>}
      <hr className="settings-divider" />
      <h3>Diagnostics</h3>
      <SettingRow
        testId="setting-debug-mode"
        label="Debug mode"
        description="Show full error details in error dialogs and write debug-level logs."
        checked={isDebugMode}
        onChange={toggleDebug}
      />
    </section>
  );
}
