#!/usr/bin/env bash
# Checks what `make run` would do on this configured build tree (make -n runs nothing but the
# recursive make that decides whether the tree needs configuring): it builds the board program and
# starts it, without the package check or the configure step.
# make_run_test.sh SOURCE_DIR BINARY_DIR
set -u
source_dir=$1
binary_dir=$2
preset=$(basename "$binary_dir")
if [ "$(cd "$source_dir/build/$preset" 2>/dev/null && pwd -P)" != "$(cd "$binary_dir" && pwd -P)" ] ||
  [ ! -f "$binary_dir/build.ninja" ]; then
  echo "SKIP: $binary_dir is not a preset's build tree under $source_dir/build"
  exit 77
fi
out=$(cd "$source_dir" && make -n --no-print-directory run PRESET="$preset" 2>&1) || {
  echo "make -n run failed:"
  echo "$out"
  exit 1
}
for unwanted in "install-deps" "cmake --preset"; do
  if grep -qF -- "$unwanted" <<<"$out"; then
    echo "make run on a built tree runs '$unwanted':"
    echo "$out"
    exit 1
  fi
done
for wanted in "--target torvex" "--root"; do
  if ! grep -qF -- "$wanted" <<<"$out"; then
    echo "make run does not do '$wanted':"
    echo "$out"
    exit 1
  fi
done
echo "make run on a built tree: build of the board program, then its start"
