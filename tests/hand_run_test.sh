#!/usr/bin/env bash
# The test binary run by hand (not by ctest) gives each selected test a
# process and a private /var of its own, and reports failures and crashes.
# Usage: hand_run_test.sh PATH/TO/quillet_tests
set -uo pipefail
tests=$1
fail() { echo "hand run test: $*" >&2; echo "$out" >&2; exit 1; }

# HandRun.* fail when two of them share a process or a /var: in one process
# they do, by hand they must not.
out=$(QUILLET_TEST_HAND_RUN=1 QUILLET_TEST_ONE_PROCESS=1 "$tests" --gtest_filter='HandRun.*' 2>&1) &&
  fail "HandRun.* passed in one process: they cannot tell a shared process"
out=$(QUILLET_TEST_HAND_RUN=1 "$tests" --gtest_filter='HandRun.*' 2>&1) ||
  fail "HandRun.* by hand exited $?"
[ "$(grep -c '^\[       OK \] HandRun\.' <<<"$out")" = 3 ] || fail "not 3 tests passed"
grep -q '^3 tests: 3 passed, 0 skipped, 0 failed$' <<<"$out" || fail "no summary"

# A failure and a crash: each named with its output, the others still run,
# exit 1.
out=$(QUILLET_TEST_HAND_RUN=1 "$tests" --gtest_filter='HandRun*' 2>&1)
status=$?
[ "$status" = 1 ] || fail "a failing run exited $status, not 1"
grep -q '^\[  FAILED  \] HandRunBroken\.FailsOnPurpose (exit 1, ' <<<"$out" || fail "the failure not named"
grep -q 'failed on purpose' <<<"$out" || fail "the failure's output not shown"
grep -q '^\[  FAILED  \] HandRunBroken\.CrashesOnPurpose (killed by ' <<<"$out" || fail "the crash not named"
grep -q 'crashing on purpose' <<<"$out" || fail "the crash's output not shown"
grep -q '^5 tests: 3 passed, 0 skipped, 2 failed$' <<<"$out" || fail "wrong summary"

# One test named exactly (as ctest does) runs in the process itself.
out=$(QUILLET_TEST_HAND_RUN=1 "$tests" --gtest_filter=HandRun.Second 2>&1) || fail "one test exited $?"
grep -q '^\[  PASSED  \] 1 test\.$' <<<"$out" || fail "one test did not run in the process itself"

# The real tests by hand (the slow harnesses aside, which ctest runs).
out=$("$tests" --gtest_filter='-Faults.*:Crashes.*:Soak.*:Syscalls.*' 2>&1) || fail "the tests by hand exited $?"
grep '^[0-9]* tests: ' <<<"$out"
