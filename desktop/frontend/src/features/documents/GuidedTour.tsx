// The three-step tour over the workbench: the page dimmed except around the
// step's target, and a card with the step's text beside it.

import { useEffect, useState } from "react";
import { useAppStore } from "../../store/appStore";
import { onTourTargetsChanged, tourTargets, type TourTargetId } from "../../shared/tourTargets";
import { placeTourCard, tourCardWidth, type Rect } from "./tourPlacement";

export const tourSteps: { target: TourTargetId; title: string; description: string }[] = [
  {
    target: "context.list",
    title: "Pick a cluster",
    description:
      "Here is your context list - every Kubernetes cluster Quelmar found in your kubeconfig. Click any one to switch. The dot at the bottom-left of the status bar turns green when it connects, red if it can't.",
  },
  {
    target: "namespace.first",
    title: "Choose a namespace",
    description: "Scope your terminals to a single namespace. Switching it changes what kubectl commands target.",
  },
  {
    target: "new-terminal",
    title: "Open a terminal",
    description:
      "Click the + button to spawn a terminal in the focused cell. Each terminal inherits the active context and namespace, with kubectl ready to use.",
  },
];

const pad = 8;

function useTargetRect(target: TourTargetId | null): Rect | null {
  const [rect, setRect] = useState<Rect | null>(null);
  useEffect(() => {
    if (target === null) return setRect(null);
    let observer: ResizeObserver | null = null;
    let element: HTMLElement | null = null;
    const measure = () => {
      const r = element?.getBoundingClientRect();
      setRect(r ? { top: r.top, left: r.left, right: r.right, bottom: r.bottom, width: r.width, height: r.height } : null);
    };
    const lookUp = () => {
      const el = tourTargets.get(target) ?? null;
      if (el !== element) {
        observer?.disconnect();
        element = el;
        if (el) {
          observer = new ResizeObserver(measure);
          observer.observe(el);
        }
      }
      measure();
    };
    lookUp();
    window.addEventListener("resize", lookUp);
    const stop = onTourTargetsChanged(lookUp);
    return () => {
      window.removeEventListener("resize", lookUp);
      stop();
      observer?.disconnect();
    };
  }, [target]);
  return rect;
}

export function GuidedTour() {
  const index = useAppStore((s) => s.tourStepIndex);
  const setIndex = useAppStore((s) => s.setTourStepIndex);
  const step = index !== null ? tourSteps[index] : undefined;
  const rect = useTargetRect(step?.target ?? null);
  const [size, setSize] = useState({ w: window.innerWidth, h: window.innerHeight });

  // The dimming layer covers the window as it is now: resizes while the tour is closed count
  // too, so the size is read again whenever a step opens.
  useEffect(() => {
    const onResize = () =>
      setSize((prev) =>
        prev.w === window.innerWidth && prev.h === window.innerHeight ? prev : { w: window.innerWidth, h: window.innerHeight },
      );
    onResize();
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, [step]);

  useEffect(() => {
    if (!step) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setIndex(null);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [step, setIndex]);

  if (!step || index === null) return null;
  const last = index === tourSteps.length - 1;
  const place = placeTourCard(rect, size.w, size.h);
  return (
    <>
      <svg className="tour-overlay" width={size.w} height={size.h} aria-hidden data-testid="tour-overlay">
        <defs>
          <mask id="quelmar-tour-mask">
            <rect x={0} y={0} width={size.w} height={size.h} fill="white" />
            {rect && (
              <rect
                x={rect.left - pad}
                y={rect.top - pad}
                width={rect.width + 2 * pad}
                height={rect.height + 2 * pad}
                rx={6}
                ry={6}
                fill="black"
              />
            )}
          </mask>
        </defs>
        <rect x={0} y={0} width={size.w} height={size.h} fill="black" opacity={0.6} mask="url(#quelmar-tour-mask)" />
      </svg>
      <div
        className="tour-card"
        role="dialog"
        aria-label={step.title}
        data-testid="tour-card"
        data-side={place.side ?? "center"}
        style={{ top: place.top, left: place.left, width: tourCardWidth }}
      >
        <div className="tour-step">
          Step {index + 1} of {tourSteps.length}
        </div>
        <h4>{step.title}</h4>
        <p>{step.description}</p>
        <div className="tour-buttons">
          <button type="button" className="small-button" onClick={() => setIndex(null)}>
            Skip
          </button>
          <span className="spacer" />
          <button type="button" className="small-button" disabled={index === 0} onClick={() => setIndex(index - 1)}>
            Back
          </button>
          <button type="button" className="small-button primary" onClick={() => setIndex(last ? null : index + 1)}>
            {last ? "Finish" : "Next"}
          </button>
        </div>
      </div>
    </>
  );
}
