#!/usr/bin/env bash
# Builds the benchmarks in a release build and runs each; every program prints
# its ratios against the peer it measures in the same run.
# Usage: bench/run.sh [benchmark-program-name ...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
for p in libbenchmark-dev libmimalloc-dev libjemalloc-dev libgoogle-perftools-dev libconcurrentqueue-dev \
         libprotobuf-dev protobuf-compiler libflatbuffers-dev flatbuffers-compiler libspdlog-dev libuv1-dev \
         haproxy openssl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ -n "${missing[*]:-}" ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFLOW_BUILD_TESTS=OFF -DFLOW_BUILD_BENCH=ON >/dev/null
ninja -C build/bench -j "${FLOW_BENCH_JOBS:-$(nproc)}"
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  for f in build/bench/bench/*_bench; do programs+=("$(basename "$f")"); done
fi
for p in "${programs[@]}"; do
  echo "== $p"
  "build/bench/bench/$p" --benchmark_color=false
done
# With no program named, also time the marrowbench program against the waits
# it must sit through.
if [ $# -eq 0 ]; then
  echo "== marrowbench wall time"
  bash bench/marrowbench_time.sh
fi
