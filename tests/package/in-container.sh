#!/usr/bin/env bash
# The install test's scenario, run by systemd inside the throwaway Debian of install-test.sh
# as a one-shot unit: the package installed, used, upgraded, removed and purged as an operator
# would, with the real service manager starting and stopping the real unit. It writes its
# steps to log and "ok" to result at the end; any failed command ends it.
set -Eeuo pipefail
dir=/srv/palaverly-test
exec >>"$dir/log" 2>&1
trap 'echo "FAILED: line $LINENO: $BASH_COMMAND"' ERR
step() { echo "== $*"; }
fail() { echo "FAILED: $*"; exit 1; }

old=$(echo "$dir"/old/*.deb)
new=$(echo "$dir"/new/*.deb)
new_version=$(dpkg-deb -f "$new" Version)
state=/var/lib/palaverly
export DEBIAN_FRONTEND=noninteractive

# Waits for /healthz on PORT, through the start's few hundred milliseconds.
healthy() {
  for _ in $(seq 100); do
    curl -fsS "http://127.0.0.1:$1/healthz" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  systemctl status --no-pager palaverly || true
  journalctl --no-pager -u palaverly | tail -20
  fail "the server does not answer on port $1"
}
# The service's process log so far holds TEXT.
logged() {
  journalctl --no-pager -u palaverly >"$dir/journal"
  grep -q "$1" "$dir/journal"
}
owner_mode() { stat -c '%U %a' "$1"; }
expect() { [ "$2" = "$3" ] || fail "$1: \"$2\", not \"$3\""; }

step "install $(basename "$old")"
apt-get install -y --no-install-recommends "$old" </dev/null
expect "the unit's state" "$(systemctl is-enabled palaverly) $(systemctl is-active palaverly)" "enabled active"
# The unit as installed, with every path it names present; no man-db in this root, so the
# manual it names is lintian's to check.
verify=$(systemd-analyze verify --man=no palaverly.service 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
expect "the state folder" "$(owner_mode $state)" "palaverly 750"
expect "uploads/" "$(owner_mode $state/uploads)" "palaverly 750"
expect "the page" "$(readlink $state/index.html)" "/usr/share/palaverly/index.html"
expect "the settings" "$(owner_mode /etc/palaverly/palaverly.env)" "root 600"
expect "the service's user" "$(getent passwd palaverly | cut -d: -f6,7)" "$state:/usr/sbin/nologin"
healthy 7777
# The sandbox is in force, not skipped: the server runs as its user, under a system call
# filter, unable to gain privileges.
pid=$(systemctl show -p MainPID --value palaverly)
expect "the server's user" "$(stat -c %U /proc/"$pid")" "palaverly"
expect "the server's seccomp and no_new_privs" "$(awk '/^(Seccomp|NoNewPrivs):/ { printf "%s ", $2 }' /proc/"$pid"/status)" "1 2 "
curl -fsS -o "$dir/page" http://127.0.0.1:7777/
cmp -s "$dir/page" /usr/share/palaverly/index.html || fail "the page served is not the package's"

# The server's own integration tests, each starting the real server as its child, under every
# sandbox line of the unit as installed and as its user: a line that breaks the server breaks
# a test here. Split into shards that run at once, as ctest would run them.
if [ -s "$dir/integration-tests" ]; then
  step "the integration tests under the unit's sandbox"
  binary=$(cat "$dir/integration-tests")
  mapfile -t sandbox < <(sed -n '/^# The sandbox/,/^\[/p' /lib/systemd/system/palaverly.service |
    grep -E '^[A-Za-z]+=' | sed 's/^/--property=/')
  [ "${#sandbox[@]}" -gt 10 ] || fail "the unit's sandbox lines were not found"
  # The trees the test program runs from, which may lie under /tmp or a home that the sandbox
  # hides: read-only, as the rest of the system is to the server.
  while read -r tree; do sandbox+=(--property=BindReadOnlyPaths="$tree"); done <"$dir/integration-trees"
  sandboxed() {  # sandboxed LOG [--setenv=...] [ARGUMENT...]: the test program under the sandbox
    local log=$1
    shift
    systemd-run --wait --pipe --quiet --property=User=palaverly --property=Group=palaverly \
      --property=UMask=0077 --property=LimitNOFILE=65536 "${sandbox[@]}" "$@" </dev/null >"$log" 2>&1
  }
  # A test of the default port needs 7777, which the service holds.
  systemctl stop palaverly
  shards=8
  for shard in $(seq 0 $((shards - 1))); do
    # A shard's failure is counted below, not the scenario's end.
    (trap - ERR; sandboxed "$dir/shard-$shard.log" --setenv=GTEST_TOTAL_SHARDS=$shards \
      --setenv=GTEST_SHARD_INDEX="$shard" "$binary" --gtest_brief=1) &
  done
  failed=0
  for shard in $(seq 0 $((shards - 1))); do wait -n || failed=$((failed + 1)); done
  cat "$dir"/shard-*.log | grep -E '^\[  (PASSED|FAILED|SKIPPED) \]' || true
  if [ "$failed" -gt 0 ]; then
    # A line of the sandbox that breaks the server breaks its tests every time; a test that
    # lost a race against the shards beside it passes alone. So the failed ones run once more,
    # one after another, and only a second failure counts.
    filter=$(cat "$dir"/shard-*.log | sed -n 's/^\[  FAILED  \] \([A-Za-z][^ ,]*\).*/\1/p' | sort -u | paste -sd: -)
    [ -n "$filter" ] || { tail -n 20 "$dir"/shard-*.log; fail "a shard failed without a failed test"; }
    echo "again, one at a time: $filter"
    if ! sandboxed "$dir/again.log" "$binary" --gtest_brief=1 --gtest_filter="$filter"; then
      sed -n '1,/^\[  FAILED  \]/p' "$dir/again.log" | tail -40
      fail "integration tests fail under the sandbox: $filter"
    fi
    echo "they pass alone: they failed beside the other shards, not for the sandbox"
  fi
  systemctl start palaverly
fi

step "an operator's settings and a person, by root from another folder"
sed -i 's/^#PORT=7777$/PORT=7788/' /etc/palaverly/palaverly.env
grep -q '^PORT=7788$' /etc/palaverly/palaverly.env
(cd / && palaverly user add alice) >"$dir/alice"
key=$(sed -n 2p "$dir/alice")
[ -n "$key" ] || fail "user add printed no key"
grep -q 'http://.*:7788/' "$dir/alice" || fail "user add did not take the service's PORT: $(cat "$dir/alice")"
expect "the users file" "$(owner_mode $state/users)" "palaverly 600"
[ ! -e /users ] || fail "user add wrote into the folder it was run from"
# From the service's folder, where the users file now is, root still works as the service.
(cd $state && palaverly user add bob) >/dev/null
expect "the users file after a change from its folder" "$(owner_mode $state/users)" "palaverly 600"
expect "the people" "$(cd / && palaverly user list 2>/dev/null | tr '\n' ' ')" "alice bob "
systemctl restart palaverly
healthy 7788

step "a message, an image and a pad entry"
auth=(-H "Authorization: Bearer $key")
curl -fsS "${auth[@]}" -H 'Content-Type: application/json' -d '{"text":"before the upgrade"}' \
  http://127.0.0.1:7788/api/send >/dev/null
# The smallest PNG: the signature and one transparent pixel.
base64 -d >/tmp/dot.png <<<'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII='
upload=$(curl -fsS "${auth[@]}" -F 'file=@/tmp/dot.png;type=image/png' http://127.0.0.1:7788/api/upload)
image=$(sed -n 's|.*"/uploads/\([^"]*\)".*|\1|p' <<<"$upload")
[ -n "$image" ] && [ -f "$state/uploads/$image" ] || fail "the upload answered $upload"
curl -fsS "${auth[@]}" -H 'Content-Type: application/json' -d '{"key":"k","value":"v","author":"alice"}' \
  http://127.0.0.1:7788/api/pad >/dev/null
for _ in $(seq 50); do [ -s $state/pad.json ] && break; sleep 0.1; done
grep -q '\[alice\] before the upgrade' $state/chat.log || fail "chat.log: $(cat $state/chat.log)"
expect "chat.log" "$(owner_mode $state/chat.log)" "palaverly 600"
expect "pad.json" "$(owner_mode $state/pad.json)" "palaverly 600"
expect "session-secret" "$(owner_mode $state/session-secret)" "palaverly 600"

step "a rotation by the package's logrotate file, reload and stop as the unit says"
# logrotate renames the log as root in the service's folder and reloads the service, whose
# SIGHUP makes the server open a new chat.log of its own.
logrotate --force /etc/logrotate.d/palaverly
for _ in $(seq 50); do logged 'chat log reopened' && break; sleep 0.1; done
logged 'chat log reopened' || fail "the rotation's reload did not reach the server"
grep -q 'before the upgrade' $state/chat.log.1 || fail "the rotation did not keep the old log"
curl -fsS "${auth[@]}" -H 'Content-Type: application/json' -d '{"text":"after the rotation"}' \
  http://127.0.0.1:7788/api/send >/dev/null
grep -q '\[alice\] after the rotation' $state/chat.log || fail "the new chat.log: $(cat $state/chat.log)"
expect "the new chat.log" "$(owner_mode $state/chat.log)" "palaverly 600"
systemctl stop palaverly
logged 'palaverly stopping: signal 15' || fail "the stop was not a SIGTERM"
expect "the stop's outcome" "$(systemctl show -p Result --value palaverly)" "success"
systemctl start palaverly
healthy 7788

# What an upgrade, a removal and a purge must leave exactly as it was.
kept=(chat.log chat.log.1 pad.json users session-secret "uploads/$image")
(cd $state && sha256sum "${kept[@]}") >"$dir/data.sum"
sha256sum /etc/palaverly/palaverly.env >"$dir/settings.sum"
before=$(systemctl show -p MainPID --value palaverly)

step "upgrade to $(basename "$new")"
apt-get install -y --no-install-recommends "$new" </dev/null
expect "the binary" "$(palaverly --version)" "palaverly $new_version"
after=$(systemctl show -p MainPID --value palaverly)
[ "$after" != 0 ] && [ "$after" != "$before" ] || fail "the upgrade did not restart the server ($before, then $after)"
healthy 7788
history=$(curl -fsS "${auth[@]}" http://127.0.0.1:7788/api/history)
grep -q 'after the rotation' <<<"$history" || fail "the new server's history: $history"
(cd $state && sha256sum -c --quiet "$dir/data.sum") || fail "the upgrade changed the conversation"
sha256sum -c --quiet "$dir/settings.sum" || fail "the upgrade changed the edited settings"
expect "the page after the upgrade" "$(readlink $state/index.html)" "/usr/share/palaverly/index.html"

step "remove"
apt-get remove -y palaverly </dev/null
systemctl is-active -q palaverly && fail "the service still runs after the removal"
[ ! -e /usr/bin/palaverly ] || fail "the binary is still there"
(cd $state && sha256sum -c --quiet "$dir/data.sum") || fail "the removal changed the conversation"
sha256sum -c --quiet "$dir/settings.sum" || fail "the removal changed the settings"

step "purge"
apt-get purge -y palaverly </dev/null >"$dir/purge.out" 2>&1 || { cat "$dir/purge.out"; fail "the purge failed"; }
cat "$dir/purge.out"
grep -q "the conversation is left in $state" "$dir/purge.out" || fail "the purge did not say what it left"
[ ! -e /etc/palaverly ] && [ ! -e /etc/logrotate.d/palaverly ] || fail "the purge left the settings"
[ ! -e /etc/systemd/system/multi-user.target.wants/palaverly.service ] || fail "the purge left the unit enabled"
(cd $state && sha256sum -c --quiet "$dir/data.sum") || fail "the purge changed the conversation"
[ ! -L $state/index.html ] || fail "the purge left the page's link"

step "install again, over what an install by hand leaves"
# The old hand steps made the folder and the log readable by everyone and copied the page in.
chmod 0755 $state
chmod 0644 $state/chat.log
echo '<!doctype html><title>an old page</title>' >$state/index.html
echo 'PALAVERLY_OWNER=Someone' >/etc/palaverly.env
apt-get install -y --no-install-recommends "$new" </dev/null >"$dir/again.out" 2>&1 || { cat "$dir/again.out"; fail "the install failed"; }
cat "$dir/again.out"
expect "the state folder" "$(owner_mode $state)" "palaverly 750"
expect "the page" "$(readlink $state/index.html)" "/usr/share/palaverly/index.html"
grep -q 'an old page' $state/index.html.dpkg-old || fail "the old page was not kept aside"
grep -q '/etc/palaverly.env is no longer read' "$dir/again.out" || fail "the old settings file went unmentioned"
(cd $state && sha256sum -c --quiet "$dir/data.sum") || fail "the install changed the conversation"
healthy 7777
history=$(curl -fsS "${auth[@]}" http://127.0.0.1:7777/api/history)
grep -q 'after the rotation' <<<"$history" || fail "the server installed again does not go on: $history"

echo ok >"$dir/result"
