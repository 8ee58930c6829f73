// Stand-in for the alert banner: the current alert, with a dismiss button.

import { useAppStore } from "../../store/appStore";

export function AlertBanner() {
  const alert = useAppStore((s) => s.alert);
  const setAlert = useAppStore((s) => s.setAlert);
  if (!alert) return null;
  return (
    <div className={`alert-banner alert-${alert.status}`} role="alert" data-testid="alert-banner" onClick={alert.onClick}>
      <span>{alert.message}</span>
      <button type="button" aria-label="dismiss" onClick={(e) => (e.stopPropagation(), setAlert(null))}>
        ×
      </button>
    </div>
  );
}
