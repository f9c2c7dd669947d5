#!/usr/bin/env bash
# Builds the program and runs a short job (2 cycles of 2 one-second pauses) in
# ./demo with the test suite's stand-in probe, laid out as an operator would (a state
# file and a journal), then shows what the job left.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

cmake --preset dev >/dev/null
cmake --build --preset dev --target ostrel_ooniprobe >/dev/null

rm -rf demo
tools/lay_out_job.sh --state demo "2 2 1"

cd demo
echo "running: 2 pauses per cycle, 2 cycles, 1 s per pause"
status=0
"$top/build/dev/ostrel_ooniprobe" || status=$?
echo "exit status: $status"
for f in ostrel_ooniprobe_in0 progress result_0.dat ostrel_ooniprobe_out0 stderr.txt runs.log \
    ostrel_ooniprobe_state ostrel_ooniprobe_journal; do
    printf '\n--- %s\n' "$f"
    cat "$f"
done
echo
