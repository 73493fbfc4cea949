#!/usr/bin/env bash
# Starts the program of a systemd unit the way systemd would, with the unit's sandbox, where no
# systemd runs: the run-time and state directories made first, then a mount namespace of its own
# where everything but /dev, /proc and /sys is read-only (ProtectSystem=strict) except the
# unit's ReadWritePaths and its run-time and state directories, a private /tmp (PrivateTmp), its
# umask, its capability bounding set and no new privileges.
#   sandboxed-service.sh UNIT_FILE
set -euo pipefail
unit="$1"
value() { sed -n "s/^$1=//p" "$unit" | tail -1; }

if [ "${2:-}" != --inside ]; then
  [ "$(value ProtectSystem)" = strict ] || { echo "expected ProtectSystem=strict" >&2; exit 1; }
  [ "$(value NoNewPrivileges)" = yes ] || { echo "expected NoNewPrivileges=yes" >&2; exit 1; }
  install -d -m "$(value RuntimeDirectoryMode)" "/run/$(value RuntimeDirectory)"
  install -d -m "$(value StateDirectoryMode)" "/var/lib/$(value StateDirectory)"
  exec unshare --mount --propagation private --fork --kill-child=SIGTERM -- bash "$0" "$unit" --inside
fi

# ProtectSystem=strict
for mount_point in $(awk '{ print $5 }' /proc/self/mountinfo | grep -Ev '^/(proc|dev|sys)(/|$)' | sort -u); do
  mount -o remount,bind,ro "$mount_point"
done
for path in $(value ReadWritePaths) "/run/$(value RuntimeDirectory)" "/var/lib/$(value StateDirectory)"; do
  mount --bind "$path" "$path"
  mount -o remount,bind,rw "$path"
done
if [ "$(value PrivateTmp)" = yes ]; then
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  mount -t tmpfs -o mode=1777 tmpfs /var/tmp
fi
umask "$(value UMask)"

# CAP_NET_ADMIN CAP_NET_RAW … as setpriv names them: +net_admin,+net_raw,…
bounding="-all"
for capability in $(value CapabilityBoundingSet); do
  name="${capability#CAP_}"
  bounding="$bounding,+${name,,}"
done
# systemd marks the services it starts; the daemon refuses to run outside one otherwise.
export INVOCATION_ID=korvalen-package-test
# shellcheck disable=SC2046
exec setpriv --no-new-privs --inh-caps=-all --bounding-set="$bounding" -- $(value ExecStart)
