#!/usr/bin/env bash
# In a network namespace of its own: the installed service, started as its unit starts it, and
# the installed desktop program of the user alice, who switches TUN on and off through it.
set -euo pipefail
cd /korvalen-test
ip link set lo up

socket=/run/korvalen/service.sock
bash sandboxed-service.sh /lib/systemd/system/korvalen-service.service >service.log 2>&1 &
service=$!
stop_service() {
  # Whatever alice's session left running goes with it.
  pkill -KILL -u alice || true
  # As systemd stops it: SIGTERM to the daemon (the namespace's unshare ignores it and ends when
  # the daemon has ended).
  pkill -TERM -f '^/usr/libexec/korvalen/korvalen-service' || true
  wait "$service" 2>/dev/null || true
  # systemd removes the unit's run-time directory when the service has stopped.
  rm -rf /run/korvalen
}
trap stop_service EXIT
for _ in $(seq 200); do
  [ -S "$socket" ] && break
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
[ -S "$socket" ] || { cat service.log >&2; echo "the service did not listen" >&2; exit 1; }
[ "$(stat -c '%U:%G %a' "$socket")" = "root:korvalen 660" ] ||
  { echo "the socket is $(stat -c '%U:%G %a' "$socket")" >&2; exit 1; }

uid="$(id -u alice)"
install -d -o alice -g alice -m 0700 "/run/user/$uid"
if ! runuser -u alice -- env -i PATH=/usr/bin:/bin HOME=/home/alice USER=alice LANG=C.UTF-8 \
  XDG_RUNTIME_DIR="/run/user/$uid" bash desktop-session.sh; then
  echo "--- service log" >&2
  cat service.log >&2
  exit 1
fi
# The service stayed quiet about its installation: it trusted it.
if grep -q 'not trusted' service.log; then cat service.log >&2; exit 1; fi
