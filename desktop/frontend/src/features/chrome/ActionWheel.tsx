// The action wheel: a radial menu of eight slots opened with Ctrl + right
// click, drawn over a dimmed backdrop.

import { BookOpen, Boxes, FileCog, Megaphone, Shield, SquareTerminal } from "lucide-react";
import { errorText } from "../../ipc/errors";
import { getAppState, useAppStore } from "../../store/appStore";
import { openGuidePanel, openWhatsNewPanel } from "../documents/documents";
import { createResourceExplorerPanel } from "../explorer/openPanel";
import { openKubeconfigEditorForActiveFile } from "../kubeconfigEditor/openPanel";
import { createRbacPanel } from "../rbac/openPanel";
import { createTerminalPanel } from "../terminal/createTerminalPanel";
import { createPanel } from "../workbench/panelOps";
import { fillWheelSlots, wheelCenter, wheelSize, wheelSlotLabel } from "./actionWheel";

const outer = 132;
const inner = 58;
const labelRadius = 95;

function polar(r: number, deg: number): [number, number] {
  const rad = ((deg - 90) * Math.PI) / 180;
  return [wheelSize / 2 + r * Math.cos(rad), wheelSize / 2 + r * Math.sin(rad)];
}

function segmentPath(i: number): string {
  const a0 = i * 45;
  const a1 = a0 + 45;
  const [x0, y0] = polar(outer, a0);
  const [x1, y1] = polar(outer, a1);
  const [x2, y2] = polar(inner, a1);
  const [x3, y3] = polar(inner, a0);
  return `M ${x0} ${y0} A ${outer} ${outer} 0 0 1 ${x1} ${y1} L ${x2} ${y2} A ${inner} ${inner} 0 0 0 ${x3} ${y3} Z`;
}

function iconFor(key: string) {
  if (key.startsWith("shell:")) return SquareTerminal;
  return { rbac: Shield, resourceExplorer: Boxes, guide: BookOpen, whatsnew: Megaphone, kubeconfigEditor: FileCog }[key] ?? null;
}

export function runWheelSlot(key: string): void {
  const s = getAppState();
  if (key.startsWith("shell:")) {
    const profile = s.shellProfiles.find((p) => `shell:${p.id}` === key);
    if (profile) void createPanel(createTerminalPanel, profile);
  } else if (key === "rbac") createRbacPanel();
  else if (key === "resourceExplorer") createResourceExplorerPanel();
  else if (key === "kubeconfigEditor") openKubeconfigEditorForActiveFile();
  else if (key === "guide")
    openGuidePanel().catch((err: unknown) => getAppState().setErrorMessageAndTitle("Could not open the guide", errorText(err)));
  else if (key === "whatsnew")
    openWhatsNewPanel().catch((err: unknown) => getAppState().setErrorMessageAndTitle("Could not open what's new", errorText(err)));
}

/** Ctrl + right click opens the wheel, caught before the page's other handlers; Escape closes it. */
export function ActionWheel() {
  const open = useAppStore((s) => s.actionWheelOpen);
  const point = useAppStore((s) => s.actionWheelPosition);
  const pins = useAppStore((s) => s.actionWheelPins);
  const profiles = useAppStore((s) => s.shellProfiles);
  const recent = useAppStore((s) => s.recentShellProfileIds);
  const enableRbacViewer = useAppStore((s) => s.enableRbacViewer);
  const enableResourceExplorer = useAppStore((s) => s.enableResourceExplorer);
  const close = useAppStore((s) => s.closeActionWheel);
  if (!open || !point) return null;
  const slots = fillWheelSlots(pins, profiles, recent, { enableRbacViewer, enableResourceExplorer });
  const center = wheelCenter(point, window.innerWidth, window.innerHeight);
  return (
    <div className="wheel-backdrop" data-testid="action-wheel-backdrop" onClick={close} onContextMenu={(e) => e.preventDefault()}>
      <div
        className="action-wheel"
        role="menu"
        aria-label="Action wheel"
        data-testid="action-wheel"
        style={{ left: center.x - wheelSize / 2, top: center.y - wheelSize / 2, width: wheelSize, height: wheelSize }}
        onClick={(e) => e.stopPropagation()}
      >
        <svg width={wheelSize} height={wheelSize} viewBox={`0 0 ${wheelSize} ${wheelSize}`}>
          <circle className="wheel-base" data-testid="action-wheel-base" cx={wheelSize / 2} cy={wheelSize / 2} r={outer} />
          {slots.map((key, i) => {
            const label = wheelSlotLabel(key, profiles);
            return (
              <path
                key={i}
                d={segmentPath(i)}
                className={`wheel-segment${i % 2 === 0 ? " even" : " odd"}${label === null ? " empty" : ""}`}
                role={label === null ? undefined : "menuitem"}
                aria-label={label ?? undefined}
                data-slot={i + 1}
                onClick={
                  label === null
                    ? undefined
                    : () => {
                        close();
                        runWheelSlot(key);
                      }
                }
              />
            );
          })}
        </svg>
        {slots.map((key, i) => {
          const label = wheelSlotLabel(key, profiles);
          if (label === null) return null;
          const Icon = iconFor(key);
          const [x, y] = polar(labelRadius, i * 45 + 22.5);
          return (
            <div key={i} className="wheel-label" style={{ left: x - 36, top: y - 24 }} aria-hidden>
              {Icon && <Icon size={24} />}
              <span>{label}</span>
            </div>
          );
        })}
      </div>
    </div>
  );
}
