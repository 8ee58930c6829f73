import { settingsGetAvailableShells } from "../../ipc/commands";
import { getAppState } from "../../store/appStore";
import { updateSavedSettings } from "./savedSettings";
import { profileIdentityKey as identity } from "./shellProfiles";

/** Gives saved shell profiles the versions that a fresh detection found for the same shell. */
export async function refreshShellVersions(isGone: () => boolean): Promise<void> {
  if (getAppState().shellProfiles.length === 0) return;
  try {
    const detected = await settingsGetAvailableShells();
    if (isGone()) return;
    const versions = new Map<string, string>();
    for (const p of detected) if (p.version !== "") versions.set(identity(p), p.version);
    let changed = false;
    const updated = getAppState().shellProfiles.map((p) => {
      const v = versions.get(identity(p));
      if (v === undefined || v === p.version) return p;
      changed = true;
      return { ...p, version: v };
    });
    if (!changed) return;
    getAppState().setShellProfiles(updated);
    await updateSavedSettings((settings) => ({ ...settings, shellProfiles: updated }));
  } catch (err) {
    console.error("Failed to refresh shell versions:", err);
  }
}
