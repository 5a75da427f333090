# Shared steps of scripts/ci-reliability and scripts/soak (sourced, not run).

JOBS="${JOBS:-$(nproc)}"
FUZZ_BUILD=build-fuzz
FUZZ_TARGETS=(json_syntax command_line canonical_path http_request)
# The compiler of the fuzz build: clang 19 is Debian 12's first whose
# __cpp_concepts lets libstdc++ 12 define std::expected.
FUZZ_CXX=clang++-19

step() { printf '\n== %s\n' "$*" >&2; }

ensure_fuzz_toolchain() {
  local missing=()
  for p in clang-19 libclang-rt-19-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    step "installing ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
}

build_host() {
  step "building the host and its tests in $1"
  [ -f "$1/CMakeCache.txt" ] || cmake -S . -B "$1" -G Ninja >/dev/null
  cmake --build "$1" -j "$JOBS" --target ovela-desktop ovela_reliability_tests
}

build_fuzzers() {
  step "building the fuzz targets in $FUZZ_BUILD ($FUZZ_CXX)"
  [ -f "$FUZZ_BUILD/CMakeCache.txt" ] || cmake -S . -B "$FUZZ_BUILD" -G Ninja \
    -DCMAKE_CXX_COMPILER="$FUZZ_CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVELA_FUZZ=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build "$FUZZ_BUILD" -j "$JOBS" --target ovela_fuzz
}

symbolizer() {
  local s
  for s in llvm-symbolizer-19 /usr/lib/llvm-19/bin/llvm-symbolizer llvm-symbolizer /usr/lib/llvm-14/bin/llvm-symbolizer; do
    command -v "$s" >/dev/null 2>&1 && { command -v "$s"; return; }
  done
}

# run_fuzzers SECONDS AT_ONCE: each target runs for SECONDS from a copy of
# its committed seeds, with at most 2 GiB resident and no single allocation
# over 64 MiB; a finding fails the run and leaves its input in
# $FUZZ_BUILD/findings.
run_fuzzers() {
  local seconds=$1 atOnce=$2 work="$FUZZ_BUILD/fuzz-work" sym
  sym=$(symbolizer || true)
  rm -rf "$work" && mkdir -p "$work" "$FUZZ_BUILD/findings"
  step "fuzzing each target for $seconds s, $atOnce at a time"
  local pids=() names=() failed=0 i=0
  for t in "${FUZZ_TARGETS[@]}"; do
    mkdir -p "$work/$t"
    cp tests/fuzz/corpus/"$t"/* "$work/$t/"
    # Heads up to 16 KiB; the 64 KiB limit itself is tested on the binary.
    local maxLen=4096
    [ "$t" = http_request ] && maxLen=16384
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ASAN_SYMBOLIZER_PATH="$sym" \
      "$FUZZ_BUILD/tests/fuzz/fuzz_$t" "$work/$t" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -malloc_limit_mb=64 -max_len=$maxLen -print_final_stats=1 \
      -artifact_prefix="$FUZZ_BUILD/findings/$t-" >"$work/$t.log" 2>&1 &
    pids+=($!) names+=("$t")
    i=$((i + 1))
    if ((i % atOnce == 0)) || ((i == ${#FUZZ_TARGETS[@]})); then
      for k in "${!pids[@]}"; do
        if ! wait "${pids[$k]}"; then
          failed=1
          echo "fuzz_${names[$k]}: FINDING" >&2
          grep -a -E 'ERROR|SUMMARY|property broken|Test unit written' "$work/${names[$k]}.log" | head -20 >&2
        fi
        local runs
        runs=$(grep -a -o 'stat::number_of_executed_units: [0-9]*' "$work/${names[$k]}.log" | grep -o '[0-9]*$' || echo '?')
        echo "fuzz_${names[$k]}: $runs executions in $seconds s" >&2
      done
      pids=() names=()
    fi
  done
  ((failed == 0))
}

# run_reliability BUILD ROUNDS LOAD_SECONDS LOAD_CONNECTIONS SLOW_CONNECTIONS
run_reliability() {
  local tests="$1/tests/reliability/ovela_reliability_tests"
  step "crash consistency: $2 rounds with one host and with two on one folder"
  OVELA_CRASH_ROUNDS="$2" "$tests" --gtest_filter='Hosts/CrashConsistency.*' --gtest_brief=1
  step "load: $4 kept-alive connections for $3 s"
  OVELA_LOAD_SECONDS="$3" OVELA_LOAD_CONNECTIONS="$4" "$tests" --gtest_filter='Load.*' --gtest_brief=1
  step "slow clients: $5 connections sending a byte a second"
  OVELA_SLOW_CONNECTIONS="$5" "$tests" --gtest_filter='SlowClients.*' --gtest_brief=1
}

# run_asan_load LOAD_SECONDS LOAD_CONNECTIONS: when `make sanitize-test` has
# built build-asan, the load test once more against its host, which reports
# leaks and memory errors when it ends.
run_asan_load() {
  [ -x build-asan/ovela-desktop ] && [ -x build-asan/tests/reliability/ovela_reliability_tests ] || return 0
  step "load against the AddressSanitizer host of build-asan"
  OVELA_HOST_BINARY="$(realpath build-asan/ovela-desktop)" OVELA_LOAD_SECONDS="$1" \
    OVELA_LOAD_CONNECTIONS="$2" OVELA_LOAD_CHECK_MEMORY=0 \
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build-asan/tests/reliability/ovela_reliability_tests --gtest_filter='Load.*' --gtest_brief=1
}

run_attackers() {
  step "web attackers from a Chromium page"
  OVELA_BUILD="$(realpath "$1")" node --test tests/reliability/*.test.mjs
}

# run_tsan LOAD_SECONDS LOAD_CONNECTIONS
run_tsan() {
  step "the ctest suite under ThreadSanitizer"
  make tsan-test JOBS="$JOBS"
  step "load against the ThreadSanitizer host"
  OVELA_HOST_BINARY="$(realpath build-tsan/ovela-desktop)" OVELA_LOAD_SECONDS="$1" \
    OVELA_LOAD_CONNECTIONS="$2" OVELA_LOAD_CHECK_MEMORY=0 TSAN_OPTIONS="halt_on_error=1" \
    build-tsan/tests/reliability/ovela_reliability_tests --gtest_filter='Load.*' --gtest_brief=1
}
