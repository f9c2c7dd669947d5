#!/bin/sh
# Submits a job array and LINKS-1 continuations of it, each starting once the one before
# has ended, however it ended (afterany): for jobs longer than the partition's time limit.
# Each link resumes every task from its state file; once a task is done, its later links
# exit at once, changing nothing. Prints the job ids, one a line.
#
#   submit_chain.sh LINKS [SBATCH OPTIONS...] ostrel_array.sbatch
#
# Run it from the directory that holds jobs/. Every job directory must have a state file:
# without one, each link would run that job again from the beginning.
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
for job in jobs/*/; do
    if [ ! -e "${job}ostrel_ooniprobe_state" ]; then
        echo "submit_chain.sh: ${job%/}: no ostrel_ooniprobe_state: a chain needs resumable jobs" >&2
        exit 1
    fi
done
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
