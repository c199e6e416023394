#!/usr/bin/env bash
# The main job: builds what is missing, then runs the whole report cycle
# with separate processes, where /var is private to this run (a mount
# namespace with a fresh tmpfs), and shows each step and the files.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${QUILLET_DEMO_PRIVATE:-}" != 1 ]; then
  scripts/install-deps.sh
  cmake --preset host >/dev/null
  cmake --build --preset host --target quillet_cli >/dev/null
  if ! QUILLET_DEMO_PRIVATE=1 unshare --mount --propagation private "$0" "$@"; then
    status=$?
    if ! unshare --mount true 2>/dev/null; then
      echo "demo: this needs a private /var: run it as root where mount namespaces are allowed" >&2
    fi
    exit $status
  fi
  exit 0
fi

mount -t tmpfs -o size=16m tmpfs /var
mkdir /var/flash
quillet=build/host/tools/quillet
bold="" plain=""
[ -t 1 ] && bold=$(tput bold 2>/dev/null || true) plain=$(tput sgr0 2>/dev/null || true)
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
run() { printf '$ %s\n' "$*"; "$@"; }
show() { printf -- '--- %s\n' "$1"; cat "$1"; printf '\n---\n'; }

step "process 1 stores two notes"
run "$quillet" set '{"event":"boot","firmware":"1.4.2"}' '{"event":"update","ok":true,"took_s":12}'
show /var/flash/quillet.cfg
show /var/quillet.change

step "process 2 asks whether a report is needed"
if run "$quillet" needed; then echo "(exit 0: a report is pending)"; else echo "(exit $?: none)"; fi

step "process 3 exports the notes as one JSON array"
run "$quillet" json /var/report.json
show /var/report.json

step "process 4 marks them reported"
run "$quillet" reported
show /var/flash/quillet.cfg
show /var/quillet.change

step "process 5 shows the final state"
run "$quillet" status
run "$quillet" status --json
if run "$quillet" needed; then echo "(exit 0: a report is pending)"; else echo "(exit $?: no report is pending)"; fi
