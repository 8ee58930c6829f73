export function SplashScreen({ version }: { version: string }) {
  return (
    <div className="splash" data-drag-region data-testid="splash-screen">
      <div className="splash-title">QuelmarIDE</div>
      <div className="splash-version">v{version}</div>
      <div className="splash-spinner" role="progressbar" aria-label="loading" />
    </div>
  );
}
