// Editors are made only once the mono font has loaded, so their character
// measurements are those of the font they draw with.

import { useEffect, useState, type ReactNode } from "react";
import "./editor.css";

export const editorFont = '14px "IBM Plex Mono"';

let fontReady = false;

export function useEditorFontReady(): boolean {
  const [ready, setReady] = useState(fontReady);
  useEffect(() => {
    if (ready) return;
    let live = true;
    const fonts = (document as Document & { fonts?: FontFaceSet }).fonts;
    const done = () => {
      fontReady = true;
      if (live) setReady(true);
    };
    if (!fonts) done();
    else fonts.load(editorFont).then(done, done);
    return () => {
      live = false;
    };
  }, [ready]);
  return ready;
}

export function Spinner({ label = "Loading" }: { label?: string }) {
  return <div className="spinner" role="status" aria-label={label} />;
}

/** Draws a spinner until the editor font is ready, then its children. */
export function FontGate({ children }: { children: ReactNode }) {
  return useEditorFontReady() ? <>{children}</> : <Spinner />;
}
