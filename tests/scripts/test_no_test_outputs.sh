#!/usr/bin/env bash
# The tree keeps no test outputs: nothing under a Testing/ folder (CTest's logs
# and cost data) is tracked, and the one CTest makes at the top of the tree is
# ignored. Outside a git checkout there is nothing to check.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=harness.sh
source "$(dirname "$0")/harness.sh"
tree=$(cd "$scripts/.." && pwd)

if ! git -C "$tree" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "not a git checkout: skipped"
  exit 77
fi

# NotTracked: succeeds when no tracked file lies under a Testing/ folder; otherwise lists them.
NotTracked() {
  local tracked
  tracked=$(git -C "$tree" ls-files | grep -E '(^|/)Testing/' || true)
  [[ -z "$tracked" ]] && return 0
  printf '  tracked:\n%s\n' "$(sed 's/^/    | /' <<<"$tracked")" >&2
  return 1
}
Expect "no tracked file under a Testing/ folder" NotTracked

for output in Testing/Temporary/LastTest.log Testing/Temporary/CTestCostData.txt Testing/TAG; do
  Expect "$output is ignored" git -C "$tree" check-ignore -q --no-index "$output"
done

Finish
