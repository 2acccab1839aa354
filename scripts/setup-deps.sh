#!/usr/bin/env bash
# Installs the Debian packages that Vornix needs. Quiet and quick when everything is already there.
#
#   scripts/setup-deps.sh run     # building and running the program (scripts/run.sh)
#   scripts/setup-deps.sh test    # that and the test machinery (scripts/test.sh, CI; the default)
#   scripts/setup-deps.sh run --simulate   # what apt would install on a bare machine; installs nothing
#
# Running never installs a sound server: the program uses the PulseAudio or PipeWire server of
# the desktop, and a second one could change which server starts at the next login. Only the
# tests bring both servers, each started privately by the test that uses it.
set -euo pipefail

set_name="${1:-test}"
simulate=false
case "${2:-}" in
  "") ;;
  --simulate) simulate=true ;;
  *) set_name="" ;;
esac

# Building and running: the compiler and build tools, the libraries' -dev packages and the sound
# server's client utilities (pactl, parec), which work with PulseAudio and PipeWire alike.
run_packages=(
  g++ cmake ninja-build pkg-config
  libfmt-dev libfftw3-dev libarchive-dev libinih-dev
  libpulse-dev libpipewire-0.3-dev pulseaudio-utils libdbus-1-dev
  nlohmann-json3-dev libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libbrotli-dev
  libssl-dev libpng-dev zlib1g-dev
)
# The tests and benchmarks: their libraries, both sound servers with PipeWire's session manager,
# a private X server and session bus, the tools of the end-to-end tests, the compilers of the
# sanitizer and fuzzing builds, a load generator, and the browser that the page tests drive.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  pulseaudio pipewire pipewire-pulse wireplumber dbus stress-ng
  xvfb xauth dbus-daemon xdotool imagemagick xcompmgr libxext-dev
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  chromium
)

case "$set_name" in
  run) packages=("${run_packages[@]}") ;;
  test)
    packages=("${run_packages[@]}" "${test_packages[@]}")
    # The page tests run under node with npm's packages; a machine may already have node and npm
    # from elsewhere (a newer node bundles its own npm, which Debian's npm package conflicts with).
    command -v node >/dev/null || packages+=(nodejs)
    command -v npm >/dev/null || packages+=(npm)
    ;;
  *)
    echo "usage: $0 [run | test] [--simulate]" >&2
    exit 2
    ;;
esac
# Callers may ask for more, e.g. the tools that scripts/enhance-recording.sh uses to make a demo
# recording.
read -r -a extra <<<"${EXTRA_PACKAGES:-}"
packages+=("${extra[@]}")

if $simulate; then
  # Against an empty package status apt shows every package a bare machine would get.
  status=$(mktemp)
  trap 'rm -f "$status"' EXIT
  apt-get -s -o Dir::State::status="$status" install --no-install-recommends "${packages[@]}"
  exit 0
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive

  # Refresh the package lists when they are missing or older than a day.
  lists=/var/lib/apt/lists
  if [ -z "$(find "$lists" -maxdepth 1 -name '*_Packages*' -mmin -1440 2>/dev/null | head -n 1)" ]; then
    echo "setup-deps: updating package lists" >&2
    $sudo apt-get update -qq
  fi
  echo "setup-deps: installing ${missing[*]}" >&2
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ "$set_name" = test ] || exit 0
# npm packages of the page tests, exactly as locked; again only when the lock file is newer than
# what npm last installed. playwright-core brings no browser: the tests drive Debian's chromium.
cd "$(dirname "$0")/.."
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "setup-deps: installing the npm packages of package-lock.json" >&2
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
fi
