#!/usr/bin/env bash
# Builds the programs and runs a short job (2 cycles of 2 one-second pauses) in ./demo with
# the test suite's stand-in probe, laid out as an operator would (a state file and a
# journal), then shows the records it left and what ostrel_ooniprobe_status and
# ostrel_ooniprobe_check make of the directory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

cmake --preset dev >/dev/null
cmake --build --preset dev --target ostrel_ooniprobe ostrel_ooniprobe_check \
    ostrel_ooniprobe_status >/dev/null
bin=$top/build/dev

rm -rf demo
tools/lay_out_job.sh --state demo "2 2 1"

echo "running: 2 pauses per cycle, 2 cycles, 1 s per pause"
status=0
(cd demo && "$bin/ostrel_ooniprobe") || status=$?
echo "exit status: $status"
for f in ostrel_ooniprobe_in0 progress result_0.dat ostrel_ooniprobe_out0; do
    printf '\n--- demo/%s\n' "$f"
    cat "demo/$f"
done

printf '\n--- ostrel_ooniprobe_status demo\n'
"$bin/ostrel_ooniprobe_status" demo || true
printf '\n--- ostrel_ooniprobe_check demo\n'
"$bin/ostrel_ooniprobe_check" demo || true
