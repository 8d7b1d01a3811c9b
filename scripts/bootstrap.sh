#!/usr/bin/env bash
# Installs what is missing, builds, and runs either the main program or the
# whole test suite. Usage: scripts/bootstrap.sh run|test
set -euo pipefail

mode=${1:-}
case "$mode" in
  run|test) ;;
  *) echo "Usage: $0 run|test" >&2; exit 2 ;;
esac

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# llvm brings llvm-symbolizer, which backtrace lines name and the sanitizers use.
packages=(g++ cmake ninja-build ccache binutils pkg-config llvm
          libboost1.81-dev libboost-filesystem1.81-dev libboost-system1.81-dev
          libssl-dev libfmt-dev)
# The tests: GoogleTest; the trace file tests check their output with xmllint
# (libxml2-utils) and jq; the marrowbench tests make a foreign certificate, and
# the key fuzz target its private-key seeds, with openssl; the fuzz targets build
# with clang-16 and its libFuzzer runtime; mold links the test programs.
# (bench/run.sh installs what the benchmarks measure.)
if [ "$mode" = test ]; then
  packages+=(libgtest-dev libgmock-dev libxml2-utils jq openssl clang-16 libclang-rt-16-dev mold)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}

configure() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

if [ "$mode" = run ]; then
  configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLOW_BUILD_TESTS=OFF
  ninja -C build/release -j "$jobs"
  # marrowbench leaves its trace files in its working directory: keep them out
  # of the tracked tree.
  mkdir -p build/run
  cd build/run
  exec ../release/marrowbench
fi

# The test builds link with mold, and their sanitized builds keep line tables
# only (-g1): what reports and backtraces need, at less compile and link time.
fast_link=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=mold -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=mold)
line_tables=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)

# Address and undefined-behaviour sanitizers over the whole suite; they halt on
# the first report.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
configure build/asan -DCMAKE_BUILD_TYPE=Debug -DFLOW_SANITIZE=address,undefined "${fast_link[@]}" "${line_tables[@]}"
ninja -C build/asan -j "$jobs"
ctest --test-dir build/asan -j "$jobs" --output-on-failure --no-tests=error

# Thread sanitizer over the tests that cross threads.
configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DFLOW_SANITIZE=thread -DFLOW_TEST_ONLY_LABEL=cross-thread \
  "${fast_link[@]}" "${line_tables[@]}"
ninja -C build/tsan -j "$jobs"
ctest --test-dir build/tsan -j "$jobs" -L cross-thread --output-on-failure --no-tests=error

# libFuzzer targets: a clang build of flow in its own directory, of the fuzz
# programs alone; each build/fuzz/fuzz/<Name>_fuzz runs for a bounded time over a
# scratch copy of its committed seed corpus fuzz/corpus/<Name>/, plus what
# fuzz/seeds/<Name>Seeds.sh writes there when that script exists. The targets
# run side by side, one per CPU. A crash fails the test command.
configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DFLOW_BUILD_FUZZ=ON -DFLOW_BUILD_TESTS=OFF -DFLOW_SANITIZE=address,undefined \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "${fast_link[@]}"
fuzz_names=()
for source in fuzz/*_fuzz.cpp; do fuzz_names+=("$(basename "$source" _fuzz.cpp)"); done
ninja -C build/fuzz -j "$jobs" "${fuzz_names[@]/%/_fuzz}"
fuzz_scratch=$(mktemp -d)
mkdir -p build/fuzz/artifacts
trap 'rm -rf "$fuzz_scratch"' EXIT

fuzz_one() { # name
  local name=$1 target=build/fuzz/fuzz/$1_fuzz
  mkdir -p "$fuzz_scratch/$name"
  if [ -d "fuzz/corpus/$name" ]; then
    cp -R "fuzz/corpus/$name/." "$fuzz_scratch/$name/"
  fi
  # Seeds that must not live in the tree (private keys) are made afresh for
  # each run, into the scratch corpus only.
  if [ -x "fuzz/seeds/${name}Seeds.sh" ]; then
    "fuzz/seeds/${name}Seeds.sh" "$fuzz_scratch/$name" || return 1
  fi
  # fuzz/<Name>.options adds flags for one target (whitespace-separated, '#'
  # starts a comment); libFuzzer lets a later flag override an earlier one.
  local extra=()
  if [ -f "fuzz/$name.options" ]; then
    read -r -a extra <<<"$(sed 's/#.*//' "fuzz/$name.options" | tr '\n' ' ')"
  fi
  # A failing input is kept in build/fuzz/artifacts, named in the report. The
  # outer timeout bounds a run that libFuzzer's own limits cannot stop (a hang
  # outside an input, at start-up or exit); it fails the command like a crash.
  timeout --kill-after=30 240 "$target" -max_total_time=30 -rss_limit_mb=1024 -timeout=5 \
    -artifact_prefix="build/fuzz/artifacts/$name-" ${extra[@]+"${extra[@]}"} "$fuzz_scratch/$name" \
    >"$fuzz_scratch/$name.log" 2>&1
}

declare -A fuzz_pids=()
fuzz_failed=()
fuzz_reap() { # waits for one running target and records its verdict
  local pid name
  wait -n -p pid "${!fuzz_pids[@]}" && true
  local status=$?
  name=${fuzz_pids[$pid]}
  unset "fuzz_pids[$pid]"
  if [ "$status" -eq 0 ]; then
    echo "Fuzzed $name for 30 s: $(tail -n 1 "$fuzz_scratch/$name.log")"
  else
    tail -n 60 "$fuzz_scratch/$name.log" >&2
    echo "Fuzz target $name failed" >&2
    fuzz_failed+=("$name")
  fi
}
for name in "${fuzz_names[@]}"; do
  [ ${#fuzz_pids[@]} -lt "$jobs" ] || fuzz_reap
  fuzz_one "$name" &
  fuzz_pids[$!]=$name
done
while [ ${#fuzz_pids[@]} -gt 0 ]; do fuzz_reap; done
if [ ${#fuzz_failed[@]} -gt 0 ]; then
  echo "Fuzz targets failed: ${fuzz_failed[*]}" >&2
  exit 1
fi

# The optimised build of the tests, and the tests again there: the optimiser's
# warnings and code paths differ from Debug's. (bench/run.sh builds and runs the
# benchmarks.)
configure build/release-tests -DCMAKE_BUILD_TYPE=Release "${fast_link[@]}"
ninja -C build/release-tests -j "$jobs"
ctest --test-dir build/release-tests -j "$jobs" --output-on-failure --no-tests=error
