#!/usr/bin/env bash
# The RBAC panel's "Subject access" view in the real window against the standalone fake API
# server: a service account that a RoleBinding of its namespace names without a namespace
# (the API server reads such a subject as the binding's own namespace) shows that binding and
# its role's rules; a cluster binding that names it the same way grants nothing and is not
# listed. A screenshot goes to OUT_DIR. Run it under
#   xvfb-run -a dbus-run-session -- rbac_subject_access_gui_test.sh <quelmar-ide> <fake-apiserver> <OUT_DIR>
# (ctest does).
set -euo pipefail

binary=$1
fake=$2
out_dir=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$here" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"
# shellcheck source=../resource_explorer/explorer_window.sh
source "$here/../resource_explorer/explorer_window.sh"

mkdir -p "$out_dir"
wd_begin
ew_work=$work
wd_isolated_home "$ew_work"

fixture=$ew_work/fixture
cp -r "$here/../../tests/fake_apiserver/fixture" "$fixture"
cat >"$fixture/worker.json" <<'EOF'
{"kind": "List", "items": [
  {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "apps"}},
  {"apiVersion": "v1", "kind": "ServiceAccount", "metadata": {"name": "worker-sa", "namespace": "apps"}},
  {"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "Role", "metadata": {"name": "deployer", "namespace": "apps"},
   "rules": [{"apiGroups": ["apps"], "resources": ["deployments"], "verbs": ["get", "list", "create", "patch"]},
             {"apiGroups": [""], "resources": ["pods"], "verbs": ["get", "list"]},
             {"apiGroups": [""], "resources": ["configmaps"], "verbs": ["get"]}]},
  {"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "RoleBinding",
   "metadata": {"name": "deployer-binding", "namespace": "apps"},
   "roleRef": {"apiGroup": "rbac.authorization.k8s.io", "kind": "Role", "name": "deployer"},
   "subjects": [{"kind": "ServiceAccount", "name": "worker-sa"}]},
  {"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "ClusterRoleBinding", "metadata": {"name": "unqualified-worker"},
   "roleRef": {"apiGroup": "rbac.authorization.k8s.io", "kind": "ClusterRole", "name": "view"},
   "subjects": [{"kind": "ServiceAccount", "name": "worker-sa"}]}
]}
EOF
wd_start_fake "$fake" "$ew_work/kubeconfig.raw" --fixture "$fixture" || fail "no fake API server"
jq '.contexts[].context.namespace = "apps"' "$ew_work/kubeconfig.raw" >"$ew_work/kubeconfig"
chmod 600 "$ew_work/kubeconfig"
export KUBECONFIG=$ew_work/kubeconfig

wd_start_driver || fail "no WebDriver"
wd_new_session "$binary" || fail "no WebDriver session: $(wd_driver_log)"
wd_wait_for_app_page || fail "the page did not load"
wd_window_size 1800 1000 || true

ew_wait "the workbench's tab strip" "!!document.querySelector('[aria-label=select-terminal]') && !document.querySelector('[data-testid=splash-screen]')"
ew_click '[aria-label=select-terminal]'
ew_click '[data-testid=panel-rbac-viewer]'
ew_wait "the RBAC panel" "!!document.querySelector('[data-testid=rbac-panel]')"
ew_click '[data-testid=rbac-nav-subject-access]'
ew_wait "the subject access view" "!!document.querySelector('[data-testid=rbac-subject-access]')"

# The service account picker lists the accounts of apps; choosing one loads its bindings.
ew_click '[aria-label="Select ServiceAccount"]'
ew_wait "the account among the options" \
  "[...document.querySelectorAll('[data-testid=rbac-subject-option]')].some((o) => o.textContent === 'apps/worker-sa')"
wd_execute sync "[...document.querySelectorAll('[data-testid=rbac-subject-option]')].find((o) => o.textContent === 'apps/worker-sa').click(); return true" >/dev/null
ew_wait "the account's bindings" \
  "[...document.querySelectorAll('[data-testid=subject-binding]')].some((b) => b.textContent.includes('deployer-binding'))"

bindings() {
  wd_execute sync "return [...document.querySelectorAll('[data-testid=subject-binding]')].map((b) => b.innerText.replace(/\s+/g, ' ').trim())"
}
check "one binding reaches the account" 1 "$(bindings | jq length)"
check "the role binding, its role and rules, in its namespace, direct" true \
  "$(bindings | jq '.[0] | test("apps/deployer-binding") and test("deployer") and test("\\(3 rules\\)") and test("in namespace apps") and test("direct")')"
check "the heading counts it" true \
  "$(wd_execute sync "return document.querySelector('[data-testid=subject-bindings]').innerText.includes('Bindings (1)')")"
check "the cluster binding without a namespace is not listed" false \
  "$(wd_execute sync "return document.querySelector('[data-testid=subject-bindings]').innerText.includes('unqualified-worker')")"
wd_screenshot "$out_dir/rbac-subject-access.png" || true
echo "PASS"
