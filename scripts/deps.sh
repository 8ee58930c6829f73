#!/usr/bin/env bash
# Installs everything quelmar-ide needs to build, run and test: Debian packages and the
# front end's npm packages. Idempotent and quiet when nothing is missing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  # build
  g++ cmake ninja-build ccache pkg-config python3
  # run.sh's build links with lld: its last step, the application's link, in a quarter of the time
  lld
  libboost1.81-dev libboost-url1.81-dev libexpected-dev nlohmann-json3-dev libyaml-cpp-dev libyaml-dev
  libre2-dev libspdlog-dev libfmt-dev uuid-dev libssl-dev libssh-dev libc-ares-dev
  libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libbrotli-dev brotli
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # fuzz targets: clang with its runtime libraries (libFuzzer, sanitizers)
  clang libclang-rt-14-dev
  # the committed C++ format, checked in the test run
  clang-format
  # tests and their peers
  xvfb xauth webkit2gtk-driver dbus dbus-x11 gnome-keyring libsecret-tools openssh-server
  tinyproxy microsocks dnsmasq imagemagick chromium tmux zsh curl procps jq x11-utils python3-gi
  libglib2.0-bin
  # the launch benchmark's timer reads the window's pixels through Xlib
  libx11-dev
  # the cold build benchmark reads the processor time of the build
  time
)

# One query for all of them (one per package cost a second or more on every run.sh).
declare -A installed=()
while read -r p status; do
  if [ "$status" = "install ok installed" ]; then installed[$p]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then missing+=("$p"); fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# kubectl comes with the machine image (Debian's own kubernetes-client is far too old).
if ! command -v kubectl >/dev/null; then
  echo "deps: kubectl 1.32 is needed on PATH for the tests and the terminals; it is not installed" >&2
  exit 1
fi

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "deps: node and npm are needed for the front end; this machine has neither" >&2
  exit 1
fi

frontend="$here/desktop/frontend"
if [ -f "$frontend/package-lock.json" ]; then
  stamp="$frontend/node_modules/.quelmar-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$frontend/package-lock.json" "$stamp"; then
    (cd "$frontend" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$frontend/package-lock.json" "$stamp"
  fi
fi
