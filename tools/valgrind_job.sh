#!/usr/bin/env bash
# Runs one whole job (3 cycles of 2 pauses of 0 s, the stand-in probe) under
# valgrind: any memory error or definite leak fails.
# Usage: tools/valgrind_job.sh PATH_TO_ostrel_ooniprobe
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
binary=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
job=$(mktemp -d)
trap 'rm -rf "$job"' EXIT

cp "$top/tests/fixtures/standin_probe.sh" "$job/ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu"
chmod +x "$job/ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu"
printf '2 3 0\n' > "$job/ostrel_ooniprobe_in0"
cd "$job"
valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
    "$binary"
test "$(cat progress)" = "1.0"
test "$(wc -l < runs.log)" -eq 18
echo "valgrind: clean job"
