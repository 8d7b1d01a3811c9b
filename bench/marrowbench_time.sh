#!/usr/bin/env bash
# Wall time of a Release marrowbench, and of marrowbench --legacy, against the
# floor of the waits the program must sit through: the 0.5 s pause before the
# first phase, the server's handshake time limit (CONNECTION_MONITOR_TIMEOUT,
# 2.0 s) and the 1.5 s spare beyond it, 4.0 s in all. Goal: a median of at
# most 1.1 times the floor.
# Usage: bench/marrowbench_time.sh [runs]   (default 5 runs of each mode)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
runs=${1:-5}
floor=4.0

cmake -S . -B build/marrowbench-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFLOW_BUILD_TESTS=OFF >/dev/null
ninja -C build/marrowbench-release -j "${FLOW_BENCH_JOBS:-$(nproc)}" marrowbench >/dev/null
program=$top/build/marrowbench-release/marrowbench

# Trace files go to the working directory: a scratch one per run.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for mode in "" "--legacy"; do
  label="marrowbench${mode:+ $mode}"
  times=()
  for ((i = 1; i <= runs; i++)); do
    dir=$scratch/run-${mode:-default}-$i
    mkdir -p "$dir"
    start=$(date +%s.%N)
    status=0
    (cd "$dir" && "$program" ${mode:+"$mode"} >/dev/null 2>&1) || status=$?
    end=$(date +%s.%N)
    elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    times+=("$elapsed")
    echo "$label run $i: ${elapsed} s (exit status $status)"
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  ratio=$(awk -v m="$median" -v f="$floor" 'BEGIN { printf "%.3f", m / f }')
  echo "$label: median ${median} s, floor ${floor} s, median/floor ${ratio}x (goal <= 1.1x)"
done
