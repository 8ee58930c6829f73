#!/usr/bin/env bash
# The resource explorer panel in the real window against the standalone fake API server: a
# namespace of 1,200 pods paged forward and back (a page left before its answer is cancelled by
# its request id), filtered with -l and sorted; a pod's YAML, events and related objects; a
# Secret that shows no value until one key is revealed; a pod's log snapshot, a chatty pod
# followed live until its stream ends, and a pod whose 1.5 MiB lines are drawn shortened,
# expanded and copied whole. Screenshots of
# the table and the detail go to OUT_DIR. Run it under
#   xvfb-run -a dbus-run-session -- explorer_panel_gui_test.sh <quelmar-ide> <fake-apiserver> <OUT_DIR>
# (ctest does).
set -euo pipefail

binary=$1
fake=$2
out_dir=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
testing_dir=${QUELMAR_TESTING_DIR:-$(git -C "$here" rev-parse --show-toplevel)/desktop/testing}
# shellcheck source=../../testing/webdriver.sh
source "$testing_dir/webdriver.sh"
# shellcheck source=explorer_window.sh
source "$here/explorer_window.sh"

mkdir -p "$out_dir"
ew_session "$binary" "$fake" 1200
ew_record_calls
ew_open_explorer

range() { wd_execute sync "return document.querySelector('[data-testid=explorer-page-range]').textContent"; }
last_list() { wd_execute sync "return window.__explorerCalls.filter((c) => c.request && 'continueToken' in c.request).at(-1).request"; }

ew_wait "the first page of bulk pods" "document.querySelector('[data-testid=explorer-page-range]')?.textContent.startsWith('1-100 of')"
check "the table asks for pods in bulk, first page" '{"continueToken":null,"fieldSelector":null,"kind":{"group":"","kind":"Pod","plural":"pods","version":"v1"},"labelSelector":null,"namespace":"bulk","pageSize":100}' "$(last_list)"
check "it draws only the visible rows" true "$(wd_execute sync "const n = document.querySelectorAll('[data-testid=explorer-row]').length; return n > 8 && n < 60")"

# Next and at once Previous: the second page's request is cancelled by its id.
wd_execute sync "document.querySelector('[aria-label=explorer-next-page]').click();
  document.querySelector('[aria-label=explorer-previous-page]').click(); return true" >/dev/null
ew_wait "back on the first page" "document.querySelector('[data-testid=explorer-page-range]')?.textContent.startsWith('1-100 of') && window.__explorerCalls.some((c) => Object.keys(c).length === 1)"
check "the abandoned page's request was cancelled by its id" true "$(wd_execute sync "
  const page2 = window.__explorerCalls.find((c) => c.request && c.request.continueToken);
  return window.__explorerCalls.some((c) => Object.keys(c).length === 1 && c.requestId === page2.requestId)")"

ew_click '[aria-label=explorer-next-page]'
ew_wait "the second page" "document.querySelector('[data-testid=explorer-page-range]')?.textContent.startsWith('101-200 of')"
check "page two starts at bulk-0100" '"bulk-0100"' "$(wd_execute sync "return document.querySelector('[data-testid=explorer-row][data-row-index=\"0\"] .table-cell:nth-child(2)').textContent")"
ew_click '[aria-label=explorer-next-page]'
ew_wait "the third page" "document.querySelector('[data-testid=explorer-page-range]')?.textContent.startsWith('201-300 of')"
ew_click '[aria-label=explorer-previous-page]'
ew_wait "back to the second page" "document.querySelector('[data-testid=explorer-page-range]')?.textContent.startsWith('101-200 of')"
ew_click '[aria-label=explorer-first-page]'
ew_wait "the first page again" "document.querySelector('[data-testid=explorer-page-range]')?.textContent.startsWith('1-100 of')"

ew_type '[aria-label=explorer-filter]' '-l app=db'
ew_wait "the db pods" "(() => { const r = document.querySelectorAll('[data-testid=explorer-row]'); return r.length > 0 && r[0].textContent.includes('bulk-0001'); })()"
check "the filter sends a label selector from the first page" '["app=db",null]' "$(wd_execute sync "const r = window.__explorerCalls.filter((c) => c.request && 'continueToken' in c.request).at(-1).request; return [r.labelSelector, r.continueToken]")"
echo "footer with -l app=db: $(range)"

ew_click '[data-testid=explorer-column-header-Name]'
ew_click '[data-testid=explorer-column-header-Name]'
check "Name sorts descending" '"descending"' "$(wd_execute sync "return document.querySelector('[data-testid=explorer-column-header-Name]').getAttribute('aria-sort')")"
check "the loaded page's last db pod comes first" '"bulk-0199"' "$(wd_execute sync "return document.querySelector('[data-testid=explorer-row][data-row-index=\"0\"] .table-cell:nth-child(2)').textContent")"
wd_screenshot "$out_dir/explorer-table.png"

# A pod: overview, YAML, events, related objects.
ew_clear '[aria-label=explorer-filter]'
ew_type '[aria-label=explorer-filter]' 'metadata.name=bulk-0000'
ew_wait "the one pod" "document.querySelectorAll('[data-testid=explorer-row]').length === 1 && document.querySelector('[data-testid=explorer-row]').textContent.includes('bulk-0000')"
ew_click '[data-testid=explorer-row]'
ew_wait "the pod's overview" "document.querySelector('[data-testid=explorer-detail]')?.textContent.includes('Controlled by')"
check "the overview names its controller" true "$(wd_execute sync "return document.querySelector('[data-testid=explorer-detail]').textContent.includes('ReplicaSet/bulk-web')")"
ew_tab YAML
ew_wait "the YAML in the code editor" "document.querySelector('[data-testid=explorer-detail] .monaco-editor .view-lines')?.textContent.includes('bulk-0000')"
check "the editor is read-only" true "$(wd_execute sync "return !!document.querySelector('[data-testid=explorer-detail] .monaco-editor textarea[readonly]')")"
wd_screenshot "$out_dir/explorer-detail-yaml.png"
ew_tab Events
ew_wait "the pod's events" "document.querySelectorAll('[data-testid=explorer-event]').length === 2"
check "events newest first, with count and source" '"BackOffx4 | kubelet"' "$(wd_execute sync "const e = document.querySelector('[data-testid=explorer-event]'); return e.children[0].textContent + e.children[1].textContent.replace(/^.* ago \| /, '')")"
ew_tab Related
ew_wait "the pod's owner" "[...document.querySelectorAll('[data-testid=explorer-related-item]')].some((e) => e.textContent === 'ReplicaSetbulk-web')"
ew_click '[data-testid=explorer-related-item] .related-name'
ew_wait "the owner opened in turn" "document.querySelector('[data-testid=explorer-detail] .detail-name')?.textContent === 'bulk-web'"
ew_click '[aria-label=explorer-back]'
ew_wait "back on the pod" "document.querySelector('[data-testid=explorer-detail] .detail-name')?.textContent === 'bulk-0000'"
ew_tab Logs
ew_wait "the pod's log snapshot" "document.querySelector('[data-testid=explorer-detail] [data-testid=logs-viewer]')?.textContent.replace(/\u00a0/g, ' ').includes('GET /item/40 200')"
check "log lines lose their timestamp and colours" false "$(wd_execute sync "const t = document.querySelector('[data-testid=explorer-detail] [data-testid=logs-viewer]').textContent; return t.includes('2026-03-01T') || t.includes('[32m')")"
ew_tab Overview
wd_screenshot "$out_dir/explorer-detail.png"

# A chatty pod followed live until its stream ends.
ew_clear '[aria-label=explorer-filter]'
ew_type '[aria-label=explorer-filter]' 'metadata.name=chatty-bulk'
ew_wait "the chatty pod" "document.querySelectorAll('[data-testid=explorer-row]').length === 1 && document.querySelector('[data-testid=explorer-row]').textContent.includes('chatty-bulk')"
ew_click '[data-testid=explorer-row]'
ew_wait "the chatty pod's detail" "document.querySelector('[data-testid=explorer-detail] .detail-name')?.textContent === 'chatty-bulk'"
ew_tab Logs
ew_wait "the Follow toggle" "document.querySelector('[aria-label=logs-follow]') && !document.querySelector('[aria-label=logs-follow]').disabled"
ew_click '[aria-label=logs-follow]'
ew_wait "lines arriving live" "/line [0-9]+ of 400/.test(document.querySelector('[data-testid=explorer-detail] [data-testid=logs-viewer]')?.textContent.replace(/\u00a0/g, ' ') ?? '')"
check "the toggle is on while following" '"true"' "$(wd_execute sync "return document.querySelector('[aria-label=logs-follow]').getAttribute('aria-pressed')")"
ew_wait "the end of the stream" "[...document.querySelectorAll('[data-testid=logs-notice]')].some((n) => n.textContent.startsWith('Stream ended: '))"
echo "notice: $(wd_execute sync "return [...document.querySelectorAll('[data-testid=logs-notice]')].map((n) => n.textContent).join(' / ')")"
# The viewer draws on its next frame, which can come after the notice on a busy machine.
ew_wait "the last line stays on screen" "document.querySelector('[data-testid=explorer-detail] [data-testid=logs-viewer]').textContent.replace(/\u00a0/g, ' ').includes('line 400 of 400')"
check "follow switched itself off" '"false"' "$(wd_execute sync "return document.querySelector('[aria-label=logs-follow]').getAttribute('aria-pressed')")"
wd_screenshot "$out_dir/explorer-logs-followed.png"

# A pod whose lines are 1.5 MiB long, followed: each line arrives whole (the back end sends it in
# 1 MiB pieces), a row draws its start with a mark saying how much it leaves out, and the mark
# expands the row to the whole line or copies the whole line.
viewer='[data-testid=explorer-detail] [data-testid=logs-viewer]'
ew_clear '[aria-label=explorer-filter]'
ew_type '[aria-label=explorer-filter]' 'metadata.name=long-lines'
ew_wait "the long-lines pod" "document.querySelectorAll('[data-testid=explorer-row]').length === 1 && document.querySelector('[data-testid=explorer-row]').textContent.includes('long-lines')"
ew_click '[data-testid=explorer-row]'
ew_wait "the long-lines pod's detail" "document.querySelector('[data-testid=explorer-detail] .detail-name')?.textContent === 'long-lines'"
ew_tab Logs
ew_wait "the Follow toggle" "document.querySelector('[aria-label=logs-follow]') && !document.querySelector('[aria-label=logs-follow]').disabled"
ew_click '[aria-label=logs-follow]'
ew_wait "the end of the long stream" "[...document.querySelectorAll('[data-testid=logs-notice]')].some((n) => n.textContent.startsWith('Stream ended: '))"
ew_wait "three long rows" "document.querySelectorAll('$viewer .log-row').length === 3 && document.querySelectorAll('$viewer [data-testid=logs-cut-mark]').length === 3"
check "each row draws the start of its line and marks the rest" \
  '["line 1 of 3: the quick brown fox","… 1,562,864 more characters",10000]' \
  "$(wd_execute sync "const r = document.querySelector('$viewer .log-row[data-line=\"0\"]');
    return [r.firstChild.textContent.slice(0, 32), r.querySelector('.log-cut-text').textContent, r.firstChild.textContent.length]")"
check "no notice but the end" '["Stream ended: stream closed"]' \
  "$(wd_execute sync "return [...document.querySelectorAll('[data-testid=logs-notice]')].map((n) => n.textContent)")"
wd_screenshot "$out_dir/explorer-logs-long-lines.png"
ew_click "$viewer .log-row[data-line=\"2\"] [aria-label=logs-copy-line]"
check "Copy line copies the whole line" '[1572864,"line 3 of 3: the","xxxxxxxx"]' \
  "$(wd_execute async "const done = arguments[arguments.length - 1];
    window.__QUELMAR_IPC__.invoke('plugin:clipboard|read_text').then((t) => done([t.length, t.slice(0, 16), t.slice(-8)]), (e) => done(String(e)));")"
# Expanded, the line takes a row per 10,000 characters (158), so the page lays out only those in sight.
ew_click "$viewer .log-row[data-line=\"2\"] [aria-label=logs-expand-line]"
ew_wait "the line drawn whole" "document.querySelector('$viewer .log-rows')?.style.height === '$(((2 + 158) * 18))px'"
check "its last row ends the line, with its mark" '["xxxxxxxx","Show less"]' \
  "$(wd_execute sync "const r = [...document.querySelectorAll('$viewer .log-row[data-line=\"2\"]')].at(-1);
    return [r.firstChild.textContent.slice(-8), r.querySelector('[aria-label=logs-expand-line]').textContent]")"
wd_screenshot "$out_dir/explorer-logs-long-line-expanded.png"
ew_click '[aria-label=logs-wrap]'
ew_wait "the whole line wrapped" "parseInt(document.querySelector('$viewer .log-rows')?.style.height) > 18 * 1000"
wd_screenshot "$out_dir/explorer-logs-long-line-wrapped.png"
ew_click '[aria-label=logs-wrap]'

# A Secret: no value until one key is revealed.
ew_clear '[aria-label=explorer-filter]'
ew_click '[data-testid=explorer-kind-core-Secret]'
ew_wait "the secrets of bulk" "[...document.querySelectorAll('[data-testid=explorer-row]')].some((r) => r.textContent.includes('bulk-credentials'))"
wd_execute sync "[...document.querySelectorAll('[data-testid=explorer-row]')].find((r) => r.textContent.includes('bulk-credentials')).click(); return true" >/dev/null
ew_wait "the secret's keys" "document.querySelectorAll('[data-testid=explorer-secret-row]').length === 2"
check "no value is on the page" false "$(wd_execute sync "return document.body.textContent.includes('s3cret-bulk-password') || document.body.textContent.includes('bulk-user')")"
check "placeholders give the byte counts" '["<redacted: 20 bytes>","<redacted: 9 bytes>"]' "$(wd_execute sync "return [...document.querySelectorAll('.secret-placeholder')].map((e) => e.textContent)")"
ew_click '[data-testid=explorer-secret-row] [aria-label=explorer-secret-reveal]'
ew_wait "the revealed password" "document.querySelector('.secret-text')?.textContent === 's3cret-bulk-password'"
check "the other key stays hidden" '["<redacted: 9 bytes>"]' "$(wd_execute sync "return [...document.querySelectorAll('.secret-placeholder')].map((e) => e.textContent)")"
ew_click '[aria-label=explorer-secret-hide]'
check "Hide forgets the value" false "$(wd_execute sync "return document.body.textContent.includes('s3cret-bulk-password')")"
echo "PASS"
