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

# llvm brings llvm-symbolizer, which backtrace lines name and the sanitizers use;
# the trace file tests check their output with xmllint (libxml2-utils) and jq.
packages=(g++ cmake ninja-build ccache binutils pkg-config llvm
          libboost1.81-dev libboost-filesystem1.81-dev libboost-system1.81-dev
          libssl-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
          libxml2-utils jq)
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
  if [ -x build/release/marrowbench ]; then
    exec build/release/marrowbench
  fi
  echo "Built the flow runtime; the marrowbench program comes in a later step."
  exit 0
fi

# Address and undefined-behaviour sanitizers over the whole suite; they halt on
# the first report.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
configure build/asan -DCMAKE_BUILD_TYPE=Debug -DFLOW_SANITIZE=address,undefined
ninja -C build/asan -j "$jobs"
ctest --test-dir build/asan -j "$jobs" --output-on-failure --no-tests=error

# Thread sanitizer over the tests that cross threads.
configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DFLOW_SANITIZE=thread -DFLOW_TEST_ONLY_LABEL=cross-thread
ninja -C build/tsan -j "$jobs"
ctest --test-dir build/tsan -j "$jobs" -L cross-thread --output-on-failure --no-tests=error
