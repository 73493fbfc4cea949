#!/usr/bin/env bash
# Checks that korvalen-desktop's folders (apps/desktop/src/<folder>) form layers: the README's
# layout section lists them lowest first ("1. `config` — …"), and a file may include only headers
# of its own folder and of folders listed before it. Prints every include that breaks the order
# and every pair of folders that include each other, and fails when there is any.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src="$root/apps/desktop/src"

mapfile -t order < <(sed -n 's/^[0-9][0-9]*\. `\([a-z_]*\)`.*/\1/p' "$root/README.md")
((${#order[@]})) || { echo "layers: the README lists no folder order"; exit 1; }

# Every include of another folder: "<from folder> <to folder> <file>:<line> <header>".
edges=$(cd "$src" && grep -rnE --include='*.h' --include='*.cpp' '^#include "[a-z_]+/' . |
  sed -nE 's|^\./([a-z_]+)/([^:]*):([0-9]+):#include "(([a-z_]+)/[^"]*)".*|\1 \5 \1/\2:\3 \4|p' |
  awk '$1 != $2')

awk -v order="${order[*]}" -v folders="$(cd "$src" && ls -d */ | tr -d / | tr '\n' ' ')" '
  BEGIN {
    n = split(order, list, " ")
    for (i = 1; i <= n; i++) rank[list[i]] = i
    split(folders, present, " ")
    for (i in present) {
      if (!(present[i] in rank)) { print "layers: folder `" present[i] "` is not in the README order"; bad = 1 }
    }
  }
  {
    if (!($2 in rank)) next  # not a folder of the program (a library header)
    uses[$1 " " $2] = 1
    if (rank[$2] >= rank[$1]) {
      print "apps/desktop/src/" $3 ": includes " $4 " (`" $2 "` is not below `" $1 "`)"
      bad = 1
    }
  }
  END {
    for (pair in uses) {
      split(pair, ends, " ")
      if ((ends[2] " " ends[1]) in uses && ends[1] < ends[2]) {
        print "layers: `" ends[1] "` and `" ends[2] "` include each other"
        bad = 1
      }
    }
    if (bad) exit 1
    print "layers: " n " folders, every include goes to a folder below"
  }' <<<"$edges"
