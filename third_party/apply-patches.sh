#!/bin/sh
# Applies the patches of one library to its unpacked source tree, in the order of the
# folder's `series` file (one file name a line; empty lines and lines starting with # are
# skipped). Each patch applies with -p1 from the top of the source tree.
#   third_party/apply-patches.sh PATCH_FOLDER SOURCE_TREE
set -eu
patches=$1
tree=$2
while IFS= read -r name || [ -n "$name" ]; do
  case "$name" in '' | '#'*) continue ;; esac
  patch -d "$tree" -p1 --forward --quiet --no-backup-if-mismatch <"$patches/$name"
done <"$patches/series"
