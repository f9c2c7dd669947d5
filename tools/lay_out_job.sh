#!/bin/sh
# Lays out one job directory for a trial of the program: the probe under the name the job
# runs it by, its (empty) configuration, and the settings. The demo, the benchmark and the
# engine tests all start from this, so that they agree on what a job directory holds.
#
#   tools/lay_out_job.sh [--probe FILE] [--state] DIR [SETTINGS]
#
# --probe FILE  the probe to install (default: the test suite's stand-in probe, which logs
#               each run to runs.log)
# --state       also create an empty state file, which makes the job resumable, and an
#               empty journal beside it, as an operator lays out a job
# SETTINGS      the settings file's text, e.g. "2 2 1" (default "1 1 1")
# DIR must not exist yet: a job directory holding an earlier job's records would mislead.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

probe=$top/tests/fixtures/standin_probe.sh
state=no
while [ $# -gt 0 ]; do
    case $1 in
        --probe) probe=$2; shift 2 ;;
        --state) state=yes; shift ;;
        --) shift; break ;;
        -*) echo "lay_out_job.sh: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: lay_out_job.sh [--probe FILE] [--state] DIR [SETTINGS]" >&2
    exit 2
fi
dir=$1
settings=${2:-1 1 1}

mkdir "$dir"
cp "$probe" "$dir/ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu"
chmod 755 "$dir/ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu"
: >"$dir/ooniprobe_v3.10.0-beta.3.conf"
printf '%s\n' "$settings" >"$dir/ostrel_ooniprobe_in0"
if [ "$state" = yes ]; then
    : >"$dir/ostrel_ooniprobe_state"
    : >"$dir/ostrel_ooniprobe_journal"
fi
