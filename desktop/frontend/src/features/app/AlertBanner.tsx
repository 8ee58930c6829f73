// The page's one alert banner: floats above the status bar, times out unless
// it is an error or marked infinite, and pauses its time-out under the pointer.

import { CircleCheck, CircleX, Info, TriangleAlert, X } from "lucide-react";
import { useEffect, useState } from "react";
import { visibleErrorText } from "../../shared/outsideText";
import { uiConstants } from "../../shared/uiConstants";
import { useAppStore } from "../../store/appStore";

const icons = { success: CircleCheck, error: CircleX, warning: TriangleAlert, info: Info };

export function AlertBanner() {
  const alert = useAppStore((s) => s.alert);
  const setAlert = useAppStore((s) => s.setAlert);
  const [hovered, setHovered] = useState(false);

  useEffect(() => {
    if (!alert || alert.infinite || alert.status === "error" || hovered) return;
    const timer = setTimeout(() => setAlert(null), uiConstants.alertTimeout);
    return () => clearTimeout(timer);
  }, [alert, hovered, setAlert]);

  if (!alert) return null;
  const Icon = icons[alert.status];
  const onClick = alert.onClick;
  return (
    <div
      className={`alert-banner alert-${alert.status}${onClick ? " clickable" : ""}`}
      role={alert.status === "error" ? "alert" : "status"}
      aria-live={alert.status === "error" ? "assertive" : "polite"}
      data-testid="alert-banner"
      data-status={alert.status}
      onPointerEnter={() => setHovered(true)}
      onPointerLeave={() => setHovered(false)}
      onClick={
        onClick
          ? () => {
              onClick();
              setAlert(null);
            }
          : undefined
      }
    >
      <Icon size={16} className="alert-icon" />
      <span className="alert-message">{visibleErrorText(alert.message)}</span>
      <button
        type="button"
        aria-label="Dismiss alert"
        onClick={(e) => {
          e.stopPropagation();
          setAlert(null);
        }}
      >
        <X size={14} />
      </button>
    </div>
  );
}
