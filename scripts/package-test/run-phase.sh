#!/usr/bin/env bash
# The imitation, where systemd does not run: in a network namespace of its own, the installed
# service started as its unit starts it (sandboxed-service.sh), and the users' sessions against it.
set -euo pipefail
cd /korvalen-test
ip link set lo up

socket=/run/korvalen/service.sock
bash sandboxed-service.sh /lib/systemd/system/korvalen-service.service >service.log 2>&1 &
service=$!
stop_service() {
  # Whatever the users' sessions left running goes with it.
  for user in alice bob carol; do pkill -KILL -u "$user" || true; done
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

show_log() {
  echo "--- service log" >&2
  cat service.log >&2
  exit 1
}
bash sessions.sh trusted || show_log
# The service stayed quiet about its installation while it was sound: it trusted it.
if grep -q 'not trusted' service.log; then show_log; fi
bash sessions.sh untrusted || show_log
