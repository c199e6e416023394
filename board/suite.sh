# The device suite on the board: every test of each GoogleTest program in a
# process of its own (each moves into its own private /var), as many at a
# time as the board has processors. Tests that need a host tool (strace)
# stay with the device build under qemu-arm.
#   sh suite.sh PROGRAM...
host_only='^Syscalls\.'
work=/tmp/suite
mkdir -p "$work"
: >"$work/list"
for program in "$@"; do
  "$program" --gtest_list_tests |
    awk -v program="$program" '/^[^ ]/ { suite = $1 } /^  / { print program, suite $1 }' >>"$work/list"
done
grep -E " $host_only" "$work/list" | sed 's/^[^ ]* /suite: on qemu-arm only (needs strace): /'
grep -vE " $host_only" "$work/list" >"$work/run"
started=$(date +%s)
# One line per test: its status and name; its output stays in a log.
n=0
while read -r program name; do
  n=$((n + 1))
  echo "$n $program $name"
done <"$work/run" |
  xargs -P "$(nproc)" -n 3 sh -c '"$2" --gtest_filter="$3" >'"$work"'/log.$1 2>&1; echo "$? $3 $1"' run \
    >"$work/results"
failed=0
while read -r status name n; do
  if [ "$status" != 0 ]; then
    failed=$((failed + 1))
    echo "suite: FAILED $name"
    tail -40 "$work/log.$n"
  fi
done <"$work/results"
# The harnesses' figures.
cat "$work"/log.* | grep -E '^(fault harness|killed savers|soak):' | sed 's/^/suite: /'
total=$(wc -l <"$work/results")
echo "suite: $total tests in their own processes, $((total - failed)) passed, $failed failed, $(($(date +%s) - started)) s on $(nproc) processors"
[ "$failed" = 0 ] && [ "$total" -gt 0 ]
