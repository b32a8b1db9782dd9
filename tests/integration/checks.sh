# Sourced by the end-to-end scripts: counts and reports checks.
#   check NAME EXPECTED ACTUAL     the two are equal
#   contains NAME NEEDLE HAYSTACK  the needle stands in the haystack
#   finish                         prints "N passed, N failed"; fails when any did
passed=0 failed=0
check() {
  if [[ "$2" == "$3" ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
  fi
}
contains() {
  if [[ "$3" == *"$2"* ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n  missing: %s\n  in:      %s\n' "$1" "$2" "$3"
  fi
}
finish() {
  echo "$passed passed, $failed failed"
  (( failed == 0 ))
}
