#!/usr/bin/env bash
# The reporter service as installed (cmake --install into a fresh prefix):
# the systemd unit passes systemd-analyze verify and rates 4.5 or lower in
# systemd-analyze security; the loop and the init script are clean under
# shellcheck -s sh (where it is installed); the loop's curl line is the
# README's. The init script, run in turn by busybox's sh (with busybox's
# tools, as on the device), dash (Debian's /bin/sh) and bash, each as
# /bin/sh: it does nothing until a receiver is set, refuses settings that
# are not KEY=VALUE data (never running them), then runs the loop, which
# sends a stored note to a local receiver (busybox's httpd) through the
# installed tool's full path (the tool is not on PATH); restart leaves one
# loop, and stop leaves no process of it behind. The loop's output goes to
# the console, none to the script's own (a caller that reads it sees its
# end). All of it where the processes, the network, /var and /run are
# private to this test.
#   service_test.sh BUILD SOURCE
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
prefix=$work/prefix
fail() { echo "service test: $*" >&2; exit 1; }

# (verify reads the unit's manual page through man.)
unit=$prefix/lib/systemd/system/quillet-report.service
MANPATH=$prefix/share/man: systemd-analyze verify "$unit"
rating=$(systemd-analyze security --offline=true "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
[ -n "$rating" ] && awk -v r="$rating" 'BEGIN { exit !(r <= 4.5) }' || fail "the unit's exposure: ${rating:-not rated}"
echo "systemd unit: verified, exposure $rating"
# The loop and the init script are POSIX sh, as shellcheck judges it.
if command -v shellcheck >/dev/null; then
  shellcheck -s sh "$prefix/libexec/quillet/quillet-report-loop" "$prefix/etc/init.d/quillet-report" ||
    fail "shellcheck -s sh"
  echo "the loop and the init script: clean under shellcheck -s sh"
fi
# One curl line: the README's reporter and the loop send alike.
curl_words() { grep -o "curl -fsS[^\\]*--data-binary @{}" "$1" | head -1; }
[ -n "$(curl_words "$source/README.md")" ] &&
  [ "$(curl_words "$source/README.md")" = "$(curl_words "$prefix/libexec/quillet/quillet-report-loop")" ] ||
  fail "the loop's curl line is not the README's: $(curl_words "$prefix/libexec/quillet/quillet-report-loop")"

unshare --pid --fork --mount-proc --net --mount --propagation private bash -euo pipefail -c '
  work=$1 prefix=$2
  fail() { echo "service test: $*" >&2; exit 1; }
  mount -t tmpfs tmpfs /var && mkdir /var/flash
  mount -t tmpfs tmpfs /run
  touch "$work/console" && mount --bind "$work/console" /dev/console  # (where the loop writes without syslog)
  mkdir "$work/busybox"
  for tool in cat grep kill ps rm setsid sleep head httpd ip mkdir; do ln -s "$(command -v busybox)" "$work/busybox/$tool"; done
  ip link set lo up
  quillet=$prefix/bin/quillet  # (not on PATH: the loop calls it by its full path)

  # The receiver: each POST body in a file of its own.
  mkdir -p "$work/www/cgi-bin" "$work/received"
  printf "#!/bin/sh\nhead -c \"\$CONTENT_LENGTH\" >%s/received/\$\$\nprintf \"Content-Type: text/plain\\r\\n\\r\\nok\\n\"\n" \
    "$work" >"$work/www/cgi-bin/notes"
  chmod +x "$work/www/cgi-bin/notes"
  "$work/busybox/httpd" -p 127.0.0.1:8080 -h "$work/www"

  export QUILLET_REPORT_SETTINGS=$work/settings
  init=$prefix/etc/init.d/quillet-report
  service_processes() {  # the loop, quillet report and curl, by their first words
    local dir words
    for dir in /proc/[0-9]*; do
      words=$({ tr "\0" "\n" <"$dir/cmdline"; } 2>/dev/null | head -3 | tr "\n" " ") || continue
      case $words in
        */quillet-report-loop* | */sh\ */quillet-report-loop* | */quillet\ report* | curl* | */curl*) echo "${dir#/proc/}: $words" ;;
      esac
    done
  }
  left() { service_processes; }
  loops() { service_processes | grep -c quillet-report-loop || true; }
  wait_for() {  # description, condition...: waits for the condition (two minutes at most)
    local tries=0
    until "${@:2}"; do
      [ $tries -lt 1200 ] || fail "$1: not after two minutes; running: $(service_processes)"
      sleep 0.1
      tries=$((tries + 1))
    done
  }
  settings() {  # receiver: the installed settings with RECEIVER set so and RETRY=1
    sed -e "s|^RECEIVER=.*|RECEIVER=$1|" -e "s|^RETRY=.*|RETRY=1|" "$prefix/etc/default/quillet-report" >"$work/settings"
  }
  receiver=http://127.0.0.1:8080/cgi-bin/notes
  waiting() { [[ $(service_processes) = *"quillet report --wait"* ]]; }
  received() { [ -n "$(ls "$work/received")" ] && "$quillet" status | grep -q "^reported at "; }

  for shell in busybox dash bash; do
    # The shell as /bin/sh, which runs the init script and the loop alike.
    case $shell in
      busybox) mount --bind "$(command -v busybox)" "$(readlink -f /bin/sh)"; path=$work/busybox:$PATH ;;
      *) mount --bind "$(command -v $shell)" "$(readlink -f /bin/sh)"; path=$PATH ;;
    esac
    init() { PATH=$path /bin/sh "$init" "$@"; }
    rm -f "$work/received"/*

    # No receiver: start does nothing.
    settings ""
    init start
    [ -z "$(left)" ] || fail "$shell: started without a receiver: $(left)"
    ! init status >/dev/null || fail "$shell: status says running without a receiver"

    # Settings that are not KEY=VALUE data are refused with their line, and
    # nothing of them runs.
    for bad in "RECEIVER=$receiver; touch $work/ran" "RECEIVER=\$(touch $work/ran)x" "TOUCH=$work/ran" \
               "WAIT=soon" "export RECEIVER=$receiver" "touch $work/ran"; do
      { cat "$prefix/etc/default/quillet-report"; printf "%s\n" "$bad"; } >"$work/settings"
      line=$(wc -l <"$work/settings")
      if message=$(init start 2>&1); then fail "$shell: started with the setting $bad"; fi
      [[ $message = *"line $line: "* ]] || fail "$shell: the refusal of $bad does not name line $line: $message"
      [ ! -e "$work/ran" ] || fail "$shell: the setting $bad ran"
      [ -z "$(left)" ] || fail "$shell: started with the setting $bad: $(left)"
    done

    # With a receiver: the loop waits for notes in quillet report, sends
    # them, restart leaves one loop, and stop ends all of it.
    settings "$receiver"
    output=$(init start 2>&1)  # (returns: the loop holds none of its descriptors)
    init status >/dev/null || fail "$shell: not running after start: $output"
    wait_for "$shell: quillet report --wait running" waiting
    "$quillet" set "{\"from\":\"$shell\"}"
    wait_for "$shell: the note received and marked reported" received
    [ "$(cat "$work"/received/*)" = "[{\"from\":\"$shell\"}]" ] || fail "$shell: received: $(cat "$work"/received/*)"
    wait_for "$shell: the next quillet report --wait running" waiting
    grep -q "^ok$" "$work/console" || fail "$shell: the receiver'"'"'s answer is not on the console"
    : >"$work/console"
    first=$(init status)
    output=$(init restart 2>&1)
    wait_for "$shell: quillet report --wait running after restart" waiting
    [ "$(loops)" = 1 ] || fail "$shell: not one loop after restart: $(left)"
    [ "$(init status)" != "$first" ] || fail "$shell: restart kept the loop: $first"
    init stop
    [ -z "$(left)" ] || fail "$shell: left behind after stop: $(left)"
    ! init status >/dev/null || fail "$shell: status says running after stop"
    echo "init script ($shell as /bin/sh): refused settings that are not data, sent the stored note, restarted one loop, stopped, nothing left behind"
    umount "$(readlink -f /bin/sh)"
  done
' bash "$work" "$prefix"
