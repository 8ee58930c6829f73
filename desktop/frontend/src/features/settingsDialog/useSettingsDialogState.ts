// The settings dialog's state: the section it shows and the private draft it
// edits, taken fresh from the store on each opening, with the close and the
// save protocol (Save closes after it, Apply keeps the dialog open).

import { useEffect, useRef, useState } from "react";
import { getAppState, useAppStore } from "../../store/appStore";
import { takeProxyCheckRan } from "../contexts/contextSwitching";
import type { SettingsSection } from "../settings/settingsSlice";
import type { SetDraftField } from "./settingRows";
import {
  draftFrom,
  hasInvalidProxyHeaders,
  hasUnsavableSshTunnel,
  isDraftDirty,
  settingsErrorText,
  type SettingsDraft,
} from "./settingsDraft";
import { saveSettingsDraft } from "./settingsSave";

function copyFromStore(): SettingsDraft {
  return draftFrom(getAppState());
}

export function useSettingsDialogState() {
  const openSection = useAppStore((s) => s.settingsOpenSection);
  const [draft, setDraft] = useState<SettingsDraft>(copyFromStore);
  const [baseline, setBaseline] = useState<SettingsDraft>(draft);
  const [isSaving, setIsSaving] = useState(false);
  const [shown, setShown] = useState<SettingsSection>({ type: "general" });
  const wasOpen = useRef(false);
  const draftRef = useRef(draft);
  draftRef.current = draft;

  useEffect(() => {
    if (openSection === null) {
      if (wasOpen.current && takeProxyCheckRan()) getAppState().requestProxySetup();
      wasOpen.current = false;
      return;
    }
    if (!wasOpen.current) {
      const fresh = copyFromStore();
      setDraft(fresh);
      setBaseline(fresh);
    }
    wasOpen.current = true;
    setShown(openSection);
  }, [openSection]);

  const setField: SetDraftField = (field, value) => setDraft((d) => ({ ...d, [field]: value }));
  const dirty = isDraftDirty(draft, baseline);
  // Save and Apply wait while a proxy form shows an error.
  const invalidProxy =
    hasInvalidProxyHeaders(draft.savableKubernetesContextsSettings) ||
    hasUnsavableSshTunnel(draft.savableKubernetesContextsSettings, baseline.savableKubernetesContextsSettings);

  const close = () => {
    setDraft(baseline);
    getAppState().setSettingsOpenSection(null);
  };

  const save = async (closeAfter: boolean) => {
    if (isSaving) return;
    const saving = draft;
    setIsSaving(true);
    try {
      await saveSettingsDraft(saving, baseline);
      setBaseline(saving);
      // Edits made while the save ran stay in the draft.
      if (!isDraftDirty(draftRef.current, saving)) setDraft(saving);
      takeProxyCheckRan();
      if (closeAfter) getAppState().setSettingsOpenSection(null);
    } catch (err) {
      const verb = closeAfter ? "save" : "apply";
      console.error(`Failed to ${verb} settings:`, err);
      getAppState().setAlert({ status: "error", message: `Failed to ${verb} settings: ${settingsErrorText(err)}` });
    } finally {
      setIsSaving(false);
    }
  };

  return { open: openSection !== null, shown, setShown, draft, setField, dirty, invalidProxy, isSaving, close, save };
}
