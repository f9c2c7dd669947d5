#!/usr/bin/env bash
# Static checks: clang-format on every C++ file, then clang-tidy (.clang-tidy) on
# the program's sources and the fuzzer. Any finding fails the script.
# Usage: tools/lint.sh [--with-tests]   (--with-tests: clang-tidy on tests/ too)
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=OFF
case "${1:-}" in
    '') ;;
    --with-tests) with_tests=ON ;;
    *) echo "usage: $0 [--with-tests]" >&2; exit 2 ;;
esac
build=build/tidy

echo "clang-format: checking src/ tests/ fuzz/ bench/"
dirs=()
for d in src tests fuzz bench; do
    [ -d "$d" ] && dirs+=("$d")
done
find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) \
    -print0 | sort -z | xargs -0 -r clang-format --dry-run --Werror

# clang++ rather than the default g++, so clang-tidy sees the flags its own driver
# understands; nothing is built here, the compile database is all it needs. The
# fuzzer's flags come along so fuzz/ is checked with the rest.
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DOSTREL_FUZZ=ON -DOSTREL_TESTS="$with_tests" >/dev/null

files=(src/*.cpp fuzz/*.cpp)
if [ "$with_tests" = ON ]; then
    files+=(tests/*.cpp)
fi
echo "clang-tidy: checking ${files[*]}"
# One process per file, two at a time; xargs fails if any of them reports.
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P 2 clang-tidy -p "$build" --quiet
echo "lint: no findings"
