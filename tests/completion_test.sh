#!/usr/bin/env bash
# The bash completion: commands, each command's options, the sender after
# "report --"; given the tool, every option that a command's --help names
# is offered for it. Usage: completion_test.sh COMPLETION_FILE [QUILLET]
set -euo pipefail
source "$1"
tool=${2:-}
fails=0
complete_line() {  # words... (the last one is being completed)
  COMP_WORDS=(quillet "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _quillet
  echo "${COMPREPLY[*]}"
}
expect() {  # expected, words...
  local got
  got=$(complete_line "${@:2}")
  if [ "$got" != "$1" ]; then
    echo "quillet ${*:2}<TAB>: got '$got', expected '$1'"
    fails=1
  fi
}
expect "set status" s
expect "reported report" rep
expect "--help --version" --
expect "--help --verbose" needed --
expect "--json" status --j
expect "--json-file" report --js
expect "--discard-invalid" report --di
expect "--once" watch --o
expect "--json" watch --j
expect "" watch --timeout ""
expect "add" a
expect "help" h
expect "watch" help w
expect "--no-wait" add --n
expect "--wait" report --wa
expect "" report --wait ""
expect "--send-timeout" report --se
expect "" report --send-timeout ""
expect "--until" watch --u
expect "pending" watch --until p
expect "" set --x
sender=$(complete_line report -- bas)
case " $sender " in *" bash "*) ;; *) echo "report -- bas<TAB>: got '$sender'"; fails=1 ;; esac
if [ -n "$tool" ]; then
  for command in $("$tool" --help | sed -n 's/^  \([a-z]*\) .*/\1/p' | sort -u); do
    offered=" $(complete_line "$command" --) "
    for option in $("$tool" "$command" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
      [[ $offered = *" $option "* ]] || { echo "quillet $command --<TAB>: $option not offered ($offered)"; fails=1; }
    done
  done
fi
[ $fails = 0 ] && echo "completion: ok"
exit $fails
