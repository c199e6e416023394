#!/usr/bin/env bash
# The reporter service as installed (cmake --install into a fresh prefix):
# the systemd unit passes systemd-analyze verify; the init script, run by
# busybox's sh with busybox's tools, does nothing until a receiver is set,
# then runs the loop, which sends a stored note to a local receiver
# (busybox's httpd) with the loop's own command line, and stop leaves no
# process of it behind. All of it where the processes, the network, /var
# and /run are private to this test.
#   service_test.sh BUILD SOURCE
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
prefix=$work/prefix

# (verify reads the unit's manual page through man.)
MANPATH=$prefix/share/man: systemd-analyze verify "$prefix/lib/systemd/system/quillet-report.service"
echo "systemd unit: verified"

unshare --pid --fork --mount-proc --net --mount --propagation private bash -euo pipefail -c '
  work=$1 prefix=$2
  fail() { echo "service test: $*" >&2; exit 1; }
  mount -t tmpfs tmpfs /var && mkdir /var/flash
  mount -t tmpfs tmpfs /run
  # busybox as the shell and the tools, as on the device.
  mount --bind "$(command -v busybox)" "$(readlink -f /bin/sh)"
  mkdir "$work/busybox"
  for tool in cat grep kill ps rm setsid sleep head httpd ip; do ln -s "$(command -v busybox)" "$work/busybox/$tool"; done
  export PATH=$work/busybox:$prefix/bin:$PATH
  ip link set lo up

  # The receiver: each POST body in a file of its own.
  mkdir -p "$work/www/cgi-bin" "$work/received"
  printf "#!/bin/sh\nhead -c \"\$CONTENT_LENGTH\" >%s/received/\$\$\nprintf \"Content-Type: text/plain\\r\\n\\r\\nok\\n\"\n" \
    "$work" >"$work/www/cgi-bin/notes"
  chmod +x "$work/www/cgi-bin/notes"
  httpd -p 127.0.0.1:8080 -h "$work/www"

  export QUILLET_REPORT_SETTINGS=$work/settings
  init=$prefix/etc/init.d/quillet-report
  service_processes() {  # the loop, quillet report and curl, by their first words
    local dir words
    for dir in /proc/[0-9]*; do
      words=$({ tr "\0" "\n" <"$dir/cmdline"; } 2>/dev/null | head -3 | tr "\n" " ") || continue
      case $words in
        */quillet-report-loop* | quillet\ report* | */quillet\ report* | curl* | */curl*) echo "${dir#/proc/}: $words" ;;
      esac
    done
  }
  left() { service_processes; }
  wait_for() {  # description, condition...: waits for the condition (two minutes at most)
    local tries=0
    until "${@:2}"; do
      [ $tries -lt 1200 ] || fail "$1: not after two minutes; running: $(service_processes)"
      sleep 0.1
      tries=$((tries + 1))
    done
  }

  # No receiver: start does nothing.
  sed "s|^RECEIVER=.*|RECEIVER=|" "$prefix/etc/default/quillet-report" >"$work/settings"
  sh "$init" start
  [ -z "$(left)" ] || fail "started without a receiver: $(left)"
  ! sh "$init" status >/dev/null || fail "status says running without a receiver"

  # With one: the loop waits for notes in quillet report, sends them, and
  # stop ends all of it.
  sed -e "s|^RECEIVER=.*|RECEIVER=http://127.0.0.1:8080/cgi-bin/notes|" -e "s|^RETRY=.*|RETRY=1|" \
    "$prefix/etc/default/quillet-report" >"$work/settings"
  sh "$init" start
  sh "$init" status
  waiting() { [[ $(service_processes) = *"quillet report --wait"* ]]; }
  wait_for "quillet report --wait running" waiting
  quillet set "{\"from\":\"service\"}"
  received() { [ -n "$(ls "$work/received")" ] && quillet status | grep -q "^reported at "; }
  wait_for "the note received and marked reported" received
  [ "$(cat "$work"/received/*)" = "[{\"from\":\"service\"}]" ] || fail "received: $(cat "$work"/received/*)"
  echo "init script: the loop sent the stored note to the receiver"
  wait_for "the next quillet report --wait running" waiting
  sh "$init" stop
  [ -z "$(left)" ] || fail "left behind after stop: $(left)"
  ! sh "$init" status >/dev/null || fail "status says running after stop"
  echo "init script: started and stopped under busybox, nothing left behind"
' bash "$work" "$prefix"
