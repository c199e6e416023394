# The device suite on the board: every test of each GoogleTest program in a
# process of its own (each moves into its own private /var), as many at a
# time as the board has processors. Tests that need a host tool (strace)
# stay with the device build under qemu-arm.
#   sh suite.sh PROGRAM...
# With QUILLET_SUITE_SHARD=I/N, only every Nth test from the Ith (another
# board runs the others).
host_only='(^|/)Syscalls[A-Za-z]*[.]'
work=/tmp/suite
mkdir -p "$work"
: >"$work/list"
for program in "$@"; do
  "$program" --gtest_list_tests |
    awk -v program="$program" '/^[^ ]/ { suite = $1 } /^  / { print program, suite $1 }' >>"$work/list"
done
case ${QUILLET_SUITE_SHARD:-0/1} in  # named once, by the first board
  0/*) awk -v skip="$host_only" '$2 ~ skip { print "suite: on qemu-arm only (needs strace):", $2 }' "$work/list" ;;
esac
shard=${QUILLET_SUITE_SHARD:-0/1}
awk -v skip="$host_only" -v i="${shard%/*}" -v n="${shard#*/}" '$2 !~ skip && (k++ % n) == i' "$work/list" >"$work/run"
started=$(date +%s)
# One line per test: its status, name, number and seconds; its output
# stays in a log. The console shows each as it ends.
n=0
while read -r program name; do
  n=$((n + 1))
  echo "$n $program $name"
done <"$work/run" |
  xargs -P "$(nproc)" -n 3 sh -c 's=$(date +%s); "$2" --gtest_filter="$3" >'"$work"'/log.$1 2>&1
                                  echo "$? $3 $1 $(($(date +%s) - s))"' run |
  tee "$work/results" | awk '{ print "test:", ($1 == 0 ? "ok" : "FAILED"), $2, $4 "s" }'
failed=0
while read -r status name n seconds; do
  if [ "$status" != 0 ]; then
    failed=$((failed + 1))
    echo "suite: FAILED $name"
    tail -40 "$work/log.$n"
  fi
done <"$work/results"
# The harnesses' figures.
cat "$work"/log.* | grep -E '^(fault harness|killed savers|soak):' | sed 's/^/suite: /'
total=$(wc -l <"$work/results")
echo "suite: the longest: $(sort -k4 -n -r "$work/results" | head -5 | awk '{ printf "%s%s %ss", (NR > 1 ? ", " : ""), $2, $4 }')"
echo "suite: $total tests in their own processes, $((total - failed)) passed, $failed failed, $(($(date +%s) - started)) s on $(nproc) processors"
[ "$failed" = 0 ] && [ "$total" -gt 0 ]
