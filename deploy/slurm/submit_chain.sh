#!/bin/sh
# Submits a job array and LINKS-1 continuations of it, each starting once the one before
# has ended, however it ended (afterany): for jobs longer than the partition's time limit.
# Each link resumes every task from its state file; once a task is done, its later links
# exit at once, changing nothing. Prints the job ids, one a line.
#
#   submit_chain.sh LINKS [SBATCH OPTIONS...] ostrel_array.sbatch
#
# Run it from the directory that holds jobs/. Every job directory must have a state file:
# without one, each link would run that job again from the beginning. The fleet is checked
# first, as each task checks its own directory (OSTREL_CHECK_OPTIONS, "-q --strict" by
# default): nothing is submitted while a job directory has a problem.
#
# The release's programs: OSTREL_BIN, else those of the release this script came with, else
# those on the PATH; the tasks are given the same.
set -eu
if [ $# -lt 2 ]; then
    echo "usage: submit_chain.sh LINKS [SBATCH OPTIONS...] SCRIPT" >&2
    exit 2
fi
links=$1
shift
case $links in
    '' | *[!0-9]* | 0) echo "submit_chain.sh: LINKS must be a positive number: $links" >&2; exit 2 ;;
esac
bin=${OSTREL_BIN:-}
if [ -z "$bin" ]; then
    release=$(cd "$(dirname "$0")/../../../.." && pwd)
    if [ -x "$release/bin/ostrel_ooniprobe" ]; then
        bin=$release/bin
    elif command -v ostrel_ooniprobe >/dev/null 2>&1; then
        bin=$(dirname "$(command -v ostrel_ooniprobe)")
    fi
fi
if [ ! -x "$bin/ostrel_ooniprobe_check" ]; then
    echo "submit_chain.sh: no ostrel_ooniprobe_check in ${bin:-the PATH}: set OSTREL_BIN=DIR, the release's bin" >&2
    exit 1
fi
export OSTREL_BIN="$bin"
for job in jobs/*/; do
    if [ ! -e "${job}ostrel_ooniprobe_state" ]; then
        echo "submit_chain.sh: ${job%/}: no ostrel_ooniprobe_state: a chain needs resumable jobs" >&2
        exit 1
    fi
done
# Every job directory in one check, each problem after its directory, on standard error:
# standard output is the job ids.
check_fleet() {
    set --
    for job in jobs/*/; do
        set -- "$@" "${job%/}"
    done
    # shellcheck disable=SC2086 # the options are words
    "$bin/ostrel_ooniprobe_check" ${OSTREL_CHECK_OPTIONS--q --strict} "$@" >&2
}
if ! check_fleet; then
    echo "submit_chain.sh: the job directories above have problems: nothing submitted" >&2
    exit 1
fi
sbatch=${SBATCH:-sbatch}
export OSTREL_CHAIN=1
previous=$("$sbatch" --parsable "$@")
previous=${previous%%;*}
echo "$previous"
n=1
while [ "$n" -lt "$links" ]; do
    previous=$("$sbatch" --parsable --dependency="afterany:$previous" "$@")
    previous=${previous%%;*}
    echo "$previous"
    n=$((n + 1))
done
