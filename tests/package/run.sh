#!/usr/bin/env bash
# The package's tests: builds it twice (the release, and one of a higher version to upgrade
# to), checks the release's files (check-package.sh) and installs, upgrades, removes and
# purges it in a throwaway Debian (install-test.sh, as root only).
#   PALAVERLY_PACKAGE_BUILD   build directory (default build-package; the upgrade's is beside it)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${PALAVERLY_PACKAGE_BUILD:-$repo/build-package}

package() {  # package BUILD_DIRECTORY VERSION_SUFFIX: prints the .deb's path
  cmake -S "$repo" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPALAVERLY_TESTS=OFF \
    -DPALAVERLY_PAGE=ON -DPALAVERLY_VERSION_SUFFIX="$2" >/dev/null
  rm -f "$1"/palaverly_*.deb
  cmake --build "$1" --target package >"$1/package.log" 2>&1 || { tail -30 "$1/package.log" >&2; return 1; }
  echo "$1"/palaverly_*.deb
}

release=$(package "$build" "")
upgrade=$(package "$build-upgrade" "+upgradetest")
# The integration tests of a release build, which the install test runs under the unit's
# sandbox (the sanitizers' runtimes are not in the throwaway system).
cmake -S "$repo" -B "$build-tests" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPALAVERLY_PAGE=OFF >/dev/null
cmake --build "$build-tests" --target palaverly without_openat2 integration_tests >"$build-tests/build.log" 2>&1 ||
  { tail -30 "$build-tests/build.log" >&2; exit 1; }
status=0
"$repo/tests/package/check-package.sh" "$release" || status=1
"$repo/tests/package/install-test.sh" "$release" "$upgrade" "$build/install-test" "$build-tests/tests/integration_tests" ||
  status=1
exit "$status"
