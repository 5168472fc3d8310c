#!/usr/bin/env bash
# Checks that every C++ line changed since the check began is laid out as .clang-format writes it
# (git clang-format against that commit). Lines untouched since keep their layout; a table that
# reads better by hand is marked with "// clang-format off" and "// clang-format on".
#   bash scripts/check-format.sh [BASE]   (default: the commit the check began at)
# Exits 1 with the diff that would fix the layout; `git clang-format BASE -f` applies it.
set -euo pipefail
cd "$(dirname "$0")/.."
base="${1:-a7e7ccffcf7c0b8239d079f7968d42fbf51b78ee}"

if ! git cat-file -e "$base^{commit}" 2> /dev/null; then
  echo "check-format: commit $base is not in this clone's history (a shallow clone?)" >&2
  exit 1
fi
diff="$(git clang-format --diff --extensions cpp,h "$base" -- 2>&1 || true)"
if grep -q '^diff --git' <<< "$diff"; then
  echo "check-format: changed lines are not laid out as .clang-format writes them:" >&2
  echo "$diff" >&2
  echo "check-format: fix with: git clang-format $base -f" >&2
  exit 1
fi
echo "check-format: every C++ line changed since ${base:0:12} is formatted"
