// Stand-in for the namespace sidebar.

export function NamespaceSidebar() {
  return <aside className="placeholder-sidebar" data-testid="namespace-sidebar" />;
}
