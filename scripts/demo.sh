#!/usr/bin/env bash
# The main job: builds what is missing, then runs the whole report cycle
# with separate processes, where /var is private to this run (a mount
# namespace with a fresh tmpfs), and shows each step and the files (their
# paths written out; their home is quillet/paths.h).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${QUILLET_DEMO_PRIVATE:-}" != 1 ]; then
  scripts/install-deps.sh
  cmake --preset host >/dev/null
  cmake --build --preset host --target quillet_cli >/dev/null
  # (Under set -e a failing command before && ends nothing; its status is kept.)
  QUILLET_DEMO_PRIVATE=1 unshare --mount --propagation private "$0" "$@" && exit 0
  status=$?
  if ! unshare --mount true 2>/dev/null; then
    echo "demo: this needs a private /var: run it as root where mount namespaces are allowed" >&2
  fi
  exit $status
fi

mount -t tmpfs -o size=16m tmpfs /var
mkdir /var/flash
PATH=$PWD/build/host/tools:$PATH
bold="" plain=""
[ -t 1 ] && bold=$(tput bold 2>/dev/null || true) plain=$(tput sgr0 2>/dev/null || true)
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
# A word as a shell needs it: as it is when it is plain, else in single quotes.
quoted() {
  if [[ $1 =~ ^[A-Za-z0-9_./:=@%+,{}-]+$ ]]; then printf '%s' "$1"; else printf "'%s'" "${1//\'/\'\\\'\'}"; fi
}
run() {  # prints the command as one could paste it into a shell, then runs it
  local line="\$" word
  for word in "$@"; do line+=" $(quoted "$word")"; done
  printf '%s\n' "$line"
  "$@"
}
show() { printf -- '--- %s\n' "$1"; cat "$1"; printf '\n---\n'; }

step "process 1 stores two notes"
run quillet set '{"event":"boot","firmware":"1.4.2"}' '{"event":"update","ok":true,"took_s":12}'
show /var/flash/quillet.cfg
show /var/quillet.change

step "process 2 asks whether a report is needed"
if run quillet needed; then echo "(exit 0: a report is pending)"; else echo "(exit $?: none)"; fi

step "process 3 exports the notes as one JSON array"
run quillet json /var/report.json
show /var/report.json

step "process 4 marks them reported"
run quillet reported
show /var/flash/quillet.cfg
show /var/quillet.change

step "process 5 shows the final state"
run quillet status
run quillet status --json
if run quillet needed; then echo "(exit 0: a report is pending)"; else echo "(exit $?: no report is pending)"; fi

step "a shell reporter of one line waits for notes and reports them"
cat >/var/reporter.sh <<'REPORTER'
quillet report --wait 30 --send-timeout 120 -- cp {} /var/outbox.json || case $? in 1|8) ;; *) sleep 60 ;; esac
quillet status
REPORTER
show /var/reporter.sh
sh /var/reporter.sh >/var/reporter.out 2>&1 &
reporter=$!
echo "(the reporter is waiting; another process adds a note, whenever it likes: no moment is missed)"
run quillet add '{"event":"door","open":true}'
status=0
wait $reporter || status=$?
echo "(the reporter ended with exit $status; what it printed:)"
cat /var/reporter.out
show /var/outbox.json
[ $status = 0 ]
