#!/usr/bin/env bash
# Checks a built package without installing it: lintian, its files and their modes, its
# conffiles, that its dependencies are the binary's own libraries, that its version is the
# binary's, that its settings file names every setting of the README, and the unit's score.
#   tests/package/check-package.sh PACKAGE.deb
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
deb=$1
# The exposure systemd-analyze security gives the unit, times ten: a change that opens the
# sandbox further has to raise this on purpose.
max_exposure=12

failures=0
fail() { echo "check-package: $*" >&2; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"

# Errors and warnings fail; what the package keeps is explained in deploy/debian/lintian-overrides.
echo "lintian $(lintian --version | cut -d' ' -f2):"
lintian --fail-on error,warning --display-info --pedantic "$deb" 2>&1 | grep -v 'running with root privileges' ||
  fail "lintian reports errors or warnings"

# Every file with its mode: the settings hold secrets, and nothing else is executable.
expected_files="-rw-r--r-- etc/logrotate.d/palaverly
-rw------- etc/palaverly/palaverly.env
-rw-r--r-- lib/systemd/system/palaverly.service
-rwxr-xr-x usr/bin/palaverly
-rw-r--r-- usr/share/doc/palaverly/README.md
-rw-r--r-- usr/share/doc/palaverly/changelog.gz
-rw-r--r-- usr/share/doc/palaverly/copyright
-rw-r--r-- usr/share/doc/palaverly/examples/agents.toml
-rw-r--r-- usr/share/doc/palaverly/examples/nginx.conf
-rw-r--r-- usr/share/lintian/overrides/palaverly
-rw-r--r-- usr/share/man/man1/palaverly.1.gz
-rw-r--r-- usr/share/palaverly/index.html"
expected_files=$(sort -k2 <<<"$expected_files")
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $1, $6 }' | sort -k2)
if [ "$files" != "$expected_files" ]; then
  fail "the package's files differ from what it should hold:"
  diff <(echo "$expected_files") <(echo "$files") >&2 || true
fi
if dpkg-deb -c "$deb" | awk '{ print $1, $2 }' | grep -v ' root/root$' | grep -q .; then
  fail "a file of the package is not root's"
fi
if dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' | grep -q .; then
  fail "a folder of the package is not drwxr-xr-x"
fi

# dpkg keeps an operator's edits of these, and only of these, across upgrades.
conffiles=$(sort "$work/control/conffiles")
[ "$conffiles" = "$(printf '/etc/logrotate.d/palaverly\n/etc/palaverly/palaverly.env')" ] ||
  fail "conffiles are: $conffiles"

# Each library the binary loads must be a dependency, so the package comes from dpkg-shlibdeps
# and not from a list that drifts from the build.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for soname in $(objdump -p "$work/root/usr/bin/palaverly" | awk '$1 == "NEEDED" { print $2 }'); do
  library=$(ldconfig -p | awk -v name="$soname" '$1 == name && /x86-64/ { print $NF }' | head -1)
  # dpkg knows a library by the path its package installed, before or after /usr was merged.
  package=$({ dpkg -S "$library" || dpkg -S "$(readlink -f "$library")"; } 2>/dev/null | head -1 | cut -d: -f1 || true)
  [ -n "$package" ] || { fail "no package holds $soname"; continue; }
  [[ ", $depends," == *", $package "* || ", $depends," == *", $package,"* ]] ||
    fail "$soname comes from $package, which the package does not depend on"
done
[[ $depends != *-dev* ]] || fail "the package depends on a development package: $depends"

version=$(dpkg-deb -f "$deb" Version)
printed=$("$work/root/usr/bin/palaverly" --version)
[ "$printed" = "palaverly $version" ] || fail "the package is $version, the binary says \"$printed\""

# The settings file shows every setting of the README's table, each as a comment, so that an
# install runs on the defaults and an operator finds every name in one place.
env_file=$work/root/etc/palaverly/palaverly.env
settings=$(awk '/^## Settings/ { inside = 1; next } /^#/ { inside = 0 } inside && /^\| `/' "$repo/README.md" |
  cut -d'|' -f2 | grep -o '`[A-Z0-9_]*`' | tr -d '`')
[ -n "$settings" ] || fail "no settings found in the README's table"
for setting in $settings; do
  grep -q "^#$setting=" "$env_file" || fail "palaverly.env does not show $setting"
done
if grep -v '^#' "$env_file" | grep -q '='; then fail "palaverly.env sets something: the defaults should apply"; fi

# The page is the one the build made with its libraries, and the copyright file has their licences.
for library in markdown-it dompurify; do
  grep -q "^$library [0-9.]* (" "$work/root/usr/share/palaverly/index.html" ||
    fail "the page does not carry the licence of $library"
  grep -q "^$library [0-9.]*, licence: " "$work/root/usr/share/doc/palaverly/copyright" ||
    fail "the copyright file does not name $library"
done
grep -q "Boost Software License" "$work/root/usr/share/doc/palaverly/copyright" ||
  fail "the copyright file misses the Boost licence"

score=$(systemd-analyze security --offline=true --root="$work/root" palaverly.service 2>&1 | grep 'Overall exposure' || true)
echo "${score:-systemd-analyze security gave no score}"
systemd-analyze security --offline=true --root="$work/root" --threshold="$max_exposure" palaverly.service >/dev/null 2>&1 ||
  fail "the unit's exposure is above $((max_exposure / 10)).$((max_exposure % 10))"

echo "package $(basename "$deb"): $(stat -c %s "$deb") bytes"
if [ "$failures" -gt 0 ]; then
  echo "check-package: $failures checks failed" >&2
  exit 1
fi
echo "check-package: every check passed"
