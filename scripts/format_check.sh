#!/usr/bin/env bash
# Format check of changed lines: clang-format (the tree's .clang-format) on
# the C and C++ lines of tracked files that differ between BASE and the
# working tree, never on whole files. Exit 1 with the diff that clang-format
# wants when a changed line is not formatted (`git clang-format-14 BASE`
# applies it), 2 when it cannot check.
#
#   scripts/format_check.sh [BASE]
#
# BASE: a commit or branch; for a branch, the merge-base with HEAD. Without
# BASE: SONVEX_FORMAT_BASE if set, else HEAD~1 (in CI a fresh clone, where
# HEAD~1 is the commit before the last one, or, for a merge, the branch it
# merged into). With no such commit (one commit, a shallow clone) the check
# is skipped, exit 0.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in -h | --help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$top"
base=${1:-${SONVEX_FORMAT_BASE:-HEAD~1}}
tool=$(command -v git-clang-format-14 || command -v git-clang-format || true)
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$tool" ] || [ -z "$format" ]; then echo "format check: clang-format missing (scripts/deps.sh)" >&2; exit 2; fi
if ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
  [ $# -eq 0 ] || { echo "format check: $base is not a commit" >&2; exit 2; }
  echo "format check: skipped (no $base to compare with)"
  exit 0
fi
# A branch's changes are those since it forked from HEAD's history.
fork=$(git merge-base HEAD "$base")
short=$(git rev-parse --short "$fork")
exts=c,h,cc,cpp,hpp
changed=$(git diff --name-only "$fork" -- '*.c' '*.h' '*.cc' '*.cpp' '*.hpp' | wc -l)
rc=0
out=$("$tool" --binary "$format" --style file --extensions "$exts" --diff "$fork" 2>&1) || rc=$?
# git-clang-format 14 exits 0 also when it prints a diff: its output says.
[ "$rc" != 0 ] || case $out in "diff --git"* | *$'\n'"diff --git"*) rc=1 ;; esac
case $rc in
  0) echo "format check: the changed lines of $changed C/C++ file(s) since $short are formatted" ;;
  1) printf '%s\n' "$out"
     echo "format check: changed lines that clang-format formats otherwise (diff above); to apply: git clang-format-14 $short" >&2 ;;
  *) printf '%s\n' "$out" >&2; echo "format check: $tool failed" >&2; rc=2 ;;
esac
exit "$rc"
