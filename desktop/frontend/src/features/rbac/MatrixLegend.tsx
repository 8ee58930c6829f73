// The legend above the permission matrix: what each glyph of a cell means.

const legend: { glyph: string; text: string; className: string }[] = [
  { glyph: "...", text: " not checked yet", className: "cell-pending" },
  { glyph: "Y", text: " allowed", className: "cell-allowed" },
  { glyph: "N", text: " denied", className: "cell-denied" },
  { glyph: "-", text: " verb not supported by this resource", className: "cell-unsupported" },
  { glyph: "?", text: " check failed", className: "cell-error" },
];
/** The preview's mark, named only where it can show: not in the kubeconfig user's own matrix. */
const previewLegend = { glyph: "R", text: " RBAC binding preview, not verified yet", className: "cell-preview" };

export function MatrixLegend({ withPreview }: { withPreview: boolean }) {
  return (
    <div className="matrix-legend small">
      {(withPreview ? [...legend, previewLegend] : legend).map((l) => (
        <span key={l.glyph} data-testid="matrix-legend-entry">
          <span className={l.className}>{l.glyph}</span>
          {l.text}
        </span>
      ))}
    </div>
  );
}
