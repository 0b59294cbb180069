#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when some are missing. With --page,
# also Node.js with npm (unless a node and an npm are on PATH already), which build the chat page
# with its libraries; with --browser-tests, those and what the browser tests of the page need:
# Chromium, nginx and openssl (the proxy test runs an nginx process of its own, with its own
# configuration, on ports of its own, so whatever the package's service does on port 80 does not
# matter to it). With --hardening, clang and its runtimes for the fuzz targets (libFuzzer comes
# with the runtimes, which Debian only recommends). With --package, what the Debian package's
# build and tests need: dpkg-shlibdeps and file for its dependencies, lintian, and debootstrap
# with systemd-nspawn for the install test's throwaway system; and Node.js for the page. The
# options combine.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libicu-dev libsodium-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  prometheus-cpp-dev
)
page=false
for option in "$@"; do
  case $option in
    --hardening) packages+=(clang libclang-rt-14-dev) ;;
    --browser-tests) packages+=(chromium nginx openssl); page=true ;;
    --package) packages+=(dpkg-dev file lintian debootstrap systemd-container); page=true ;;
    --page) page=true ;;
    *) echo "install-deps: unknown option $option" >&2; exit 2 ;;
  esac
done
if $page; then
  # A Node.js from another source brings its own npm, which Debian's npm would conflict with.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
