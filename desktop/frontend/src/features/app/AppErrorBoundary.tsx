import { Component, lazy, Suspense, type ErrorInfo, type ReactNode } from "react";

const ErrorTopBar = lazy(() => import("./errorTopBar"));

/** Draws nothing in place of a child that failed: the error page goes on without its bar. */
class WithoutOnFailure extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }
  render() {
    return this.state.failed ? null : this.props.children;
  }
}

export function errorReport(message: string | null, stack: string | null, componentStack: string | null): string {
  return [
    "=== Quelmar Error Report ===",
    "",
    `Error: ${message || "Unknown error"}`,
    "",
    "Stack Trace:",
    stack || "No stack trace available",
    "",
    "Component Stack:",
    componentStack || "No component stack available",
  ].join("\n");
}

function copyWithTextArea(text: string): void {
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  document.execCommand("copy");
  area.remove();
}

interface State {
  error: Error | null;
  componentStack: string | null;
}

export class AppErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, componentStack: null };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(_error: unknown, info: ErrorInfo): void {
    this.setState({ componentStack: info.componentStack ?? null });
  }

  render() {
    const { error, componentStack } = this.state;
    if (!error) return this.props.children;
    const message = error.message || null;
    const stack = error.stack || null;
    return (
      <div className="error-page">
        <WithoutOnFailure>
          <Suspense fallback={null}>
            <ErrorTopBar />
          </Suspense>
        </WithoutOnFailure>
        <div className="error-panel" data-testid="error-boundary">
          <h1>Something went wrong</h1>
          <p>An unexpected error occurred. This often happens after package upgrades.</p>
          <section>
            <h2>Error Message</h2>
            <pre>{message ?? "Unknown error"}</pre>
          </section>
          {stack && (
            <section>
              <h2>Stack Trace</h2>
              <pre className="scroll-box">{stack}</pre>
            </section>
          )}
          {componentStack && (
            <section>
              <h2>Component Stack</h2>
              <pre className="scroll-box">{componentStack}</pre>
            </section>
          )}
          <div className="error-buttons">
            <button type="button" onClick={() => window.location.reload()}>
              Reload Application
            </button>
            <button type="button" onClick={() => copyWithTextArea(errorReport(message, stack, componentStack))}>
              Copy Error Details
            </button>
          </div>
        </div>
      </div>
    );
  }
}
