#!/usr/bin/env bash
# Builds the settings reader's fuzzer with clang and runs it for a bounded time.
# Usage: tools/fuzz.sh [seconds]   (default 60)
# New inputs go to a scratch copy of fuzz/corpus, never into the repository; a
# crash or a mismatch with the sscanf model leaves its input in build/fuzz/findings/
# and makes this script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
case "$seconds" in
    '' | *[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;;
esac
build=build/fuzz

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -R fuzz/corpus "$work/corpus"
mkdir -p "$build/findings"

# libFuzzer exits non-zero on a crash, a sanitizer report, a leak or a slow input.
"$build/fuzz/settings_fuzz" "$work/corpus" -dict=fuzz/settings.dict \
    -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/findings/"
