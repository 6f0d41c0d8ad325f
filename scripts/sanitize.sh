#!/usr/bin/env bash
# Builds the backup service and its tests twice more, with AddressSanitizer and
# UndefinedBehaviorSanitizer, then with ThreadSanitizer, each in its own build folder beside
# $1 (default build: build-asan, build-tsan), and runs the service's tests in both; then runs
# the fuzzer of the service's request parser (clang's libFuzzer, in build-fuzz) for a fixed
# number of inputs. The
# tests start the sanitized kestro-api, so its reports count too: every report, of the test
# program or of a service it started, is written to the folder's sanitizer-reports/ and
# fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac

# Only the service and the libraries it shares; no shell, no benchmarks.
common_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_BUILD_TESTS=ON -DKESTRO_BUILD_BENCHMARKS=OFF
             "-DKESTRO_SKIP_DIRS=tools;framework;shell")
# The service's own tests, and every unit test of its parts (labelled service_unit); the
# database-server and remote-store suites are left to the plain build.
tests='ServiceTest|CommandLine|NextDue|HostileTest|FaultsTest|PreviewPaging'

status=0
for kind in asan tsan; do
  dir="$build-$kind"
  case $kind in
    # GCC 12 takes std::regex's std::function members for uninitialised once ASan instruments
    # them: a false report, which the plain build does not make.
    asan) flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -Wno-maybe-uninitialized" ;;
    tsan) flags="-fsanitize=thread -fno-omit-frame-pointer" ;;
  esac
  echo "== service tests under ${kind}"
  cmake -S "$top" -B "$dir" "${common_args[@]}" -DKESTRO_WERROR="${KESTRO_WERROR:-OFF}" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target kestro_service_tests kestro_service_unit_tests kestro-api
  reports="$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1"
  export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1"
  ctest --test-dir "$dir" -R "$tests" --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 900 || status=1
  ctest --test-dir "$dir" -L service_unit -E "$tests" --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 900 || status=1
  if [ -n "$(ls -A "$reports")" ]; then
    echo "sanitize: ${kind} reported:"
    for f in "$reports"/*; do
      echo "---- $f"
      head -60 "$f"
    done
    status=1
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
done

echo "== request parser fuzzer"
dir="$build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_BUILD_TESTS=OFF \
  -DKESTRO_BUILD_BENCHMARKS=OFF -DKESTRO_BUILD_FUZZERS=ON "-DKESTRO_SKIP_DIRS=tools;framework;shell" >/dev/null
cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target request_parser_fuzzer
fuzzer="$dir/service/fuzz/request_parser_fuzzer"
if ! "$fuzzer" -runs=300000 -seed=1 "$dir/service/fuzz/corpus" "$top/service/fuzz/seeds" >"$dir/fuzz.log" 2>&1; then
  echo "sanitize: the request parser's fuzzer failed:"
  tail -40 "$dir/fuzz.log"
  status=1
else
  tail -1 "$dir/fuzz.log"
fi
exit $status
