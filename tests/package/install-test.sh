#!/usr/bin/env bash
# Installs, upgrades, removes and purges the package in a throwaway Debian 12 that boots its own
# systemd (systemd-nspawn) on a network of its own, so that the real unit runs under the real
# service manager and nothing of this machine's services, ports or /etc is touched. The
# scenario is in-container.sh.
#   tests/package/install-test.sh OLD.deb NEW.deb WORKDIR [INTEGRATION_TESTS]
# NEW must be a higher version than OLD. WORKDIR (inside a build directory) keeps the base
# system debootstrap made, keyed by what it holds, so that only the first run downloads it.
# INTEGRATION_TESTS, the integration test program of a release build, runs inside under the
# unit's sandbox (its tree is bound in read-only).
#   PALAVERLY_DEBIAN_MIRROR   where debootstrap gets Debian's packages (default: Debian's mirror)
#   PALAVERLY_KEEP_ROOT=1     leaves the throwaway system in WORKDIR/root, to look into after a failure
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
old=$1
new=$2
work=$3
tests=${4-}
mirror=${PALAVERLY_DEBIAN_MIRROR:-http://deb.debian.org/debian}

if [ "$(id -u)" -ne 0 ]; then
  echo "install test skipped: debootstrap and systemd-nspawn need root"
  exit 0
fi
for tool in debootstrap systemd-nspawn; do
  command -v "$tool" >/dev/null || { echo "install test: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
dpkg --compare-versions "$(dpkg-deb -f "$new" Version)" gt "$(dpkg-deb -f "$old" Version)" ||
  { echo "install test: $new is not newer than $old" >&2; exit 1; }
started=$(date +%s)
mkdir -p "$work"

# The base holds the package's dependencies already, so that apt installs the package from
# the file alone, as an operator's machine that is up to date would.
depends=$(dpkg-deb -f "$old" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g' | grep . | sort | paste -sd, -)
include="systemd,systemd-sysv,dbus,curl,logrotate,$depends"
key=$(printf '%s %s' "$mirror" "$include" | sha256sum | cut -c1-12)
base=$work/base-$key
if [ ! -d "$base" ]; then
  rm -rf "$work"/base-*
  echo "install test: debootstrap of Debian 12 with $include"
  debootstrap --variant=minbase --include="$include" bookworm "$base.partial" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log" >&2; rm -rf "$base.partial"; exit 1; }
  # The scenario's unit, and nothing the base does not need at boot.
  rm -f "$base.partial"/etc/systemd/system/getty.target.wants/* "$base.partial"/etc/systemd/system/timers.target.wants/*
  mv "$base.partial" "$base"
fi

root=$work/root
rm -rf "$root"
# Folders on the trees' paths that this test opened for passing through, closed again at the end.
opened=()
cleanup() {
  for path in "${opened[@]}"; do chmod o-x "$path"; done
  [ "${PALAVERLY_KEEP_ROOT-}" = 1 ] || rm -rf "$root"
}
trap cleanup EXIT
cp -a "$base" "$root"
dir=$root/srv/palaverly-test
mkdir -p "$dir/old" "$dir/new"
cp "$old" "$dir/old/"
cp "$new" "$dir/new/"
install -m 0755 "$here/in-container.sh" "$dir/in-container.sh"
# The test program knows the server and its fixtures by their absolute paths in the trees:
# the source tree and the test program's build tree, which the container gets at those paths.
bind=()
if [ -n "$tests" ]; then
  tests=$(readlink -f "$tests")
  echo "$tests" >"$dir/integration-tests"
  for tree in "$(cd "$here/../.." && pwd)" "$(dirname "$(dirname "$tests")")"; do
    bind+=(--bind-ro="$tree")
    echo "$tree" >>"$dir/integration-trees"
    # A bind keeps a folder's own mode, and the tests run as the service's user: a checkout in a
    # folder only its owner may enter (as mktemp -d makes them) is opened for passing through.
    path=$tree
    while [ "$path" != / ]; do
      if [ $((0$(stat -c %a "$path") & 1)) -eq 0 ]; then
        chmod o+x "$path"
        opened+=("$path")
      fi
      path=$(dirname "$path")
    done
  done
fi
cat >"$root/etc/systemd/system/palaverly-test.service" <<'EOF'
[Unit]
Description=the package's install test
After=multi-user.target
SuccessAction=poweroff-force
FailureAction=poweroff-force
[Service]
Type=oneshot
ExecStart=/srv/palaverly-test/in-container.sh
TimeoutStartSec=1200
[Install]
WantedBy=multi-user.target
EOF
ln -s ../palaverly-test.service "$root/etc/systemd/system/multi-user.target.wants/palaverly-test.service"

# nspawn mounts inside a namespace of its own, which ends with it: no mount outlives the test.
# Its own scope would need this machine's systemd, which need not run; --keep-unit does without.
status=0
timeout --kill-after=30 1300 systemd-nspawn --quiet --directory="$root" --boot --register=no --keep-unit --private-network \
  "${bind[@]}" --console=passive </dev/null >"$work/boot.log" 2>&1 || status=$?
cat "$dir/log" 2>/dev/null || true
if [ "$(cat "$dir/result" 2>/dev/null)" != ok ]; then
  echo "install test: failed (nspawn status $status); the container's boot:" >&2
  tail -30 "$work/boot.log" >&2
  exit 1
fi
echo "install test: passed in $(($(date +%s) - started)) s"
