#!/usr/bin/env bash
# Installs the Debian packages that building and testing Vornix needs. Quiet and quick when
# everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libfftw3-dev libarchive-dev libinih-dev
  libpulse-dev libpipewire-0.3-dev pulseaudio pulseaudio-utils libdbus-1-dev
  pipewire pipewire-pulse wireplumber dbus stress-ng
  nlohmann-json3-dev libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libbrotli-dev
  libssl-dev libpng-dev zlib1g-dev
  xvfb xauth dbus-daemon xdotool imagemagick
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  chromium
)
# The page tests run under node with npm's packages; a machine may already have node and npm
# from elsewhere (a newer node bundles its own npm, which Debian's npm package conflicts with).
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
# Callers may ask for more, e.g. the tools that scripts/enhance-recording.sh uses to make a demo
# recording.
read -r -a extra <<<"${EXTRA_PACKAGES:-}"
packages+=("${extra[@]}")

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

# npm packages of the page tests, exactly as locked; again only when the lock file is newer than
# what npm last installed. playwright-core brings no browser: the tests drive Debian's chromium.
cd "$(dirname "$0")/.."
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "setup-deps: installing the npm packages of package-lock.json" >&2
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
fi
