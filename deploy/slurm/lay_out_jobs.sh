#!/bin/sh
# Lays out the job directories of a job array: DEST/0 ... DEST/N-1, each a copy of the
# template directory (the probe, its configuration, the settings file, whatever else the
# probe needs), without the records of any earlier job, with an empty state file, which
# makes each job resumable, and an empty journal, where each job keeps a line for each
# thing it does. Neither is ever copied: each is one job's own.
#
#   lay_out_jobs.sh [--no-state] TEMPLATE DEST N
#
# --no-state  no state file: each start of a job begins it again (the journal is still laid
#             out, and tells each start)
#
# An existing DEST/i is left alone and the script fails: it may hold days of work.
set -eu
state=yes
if [ "${1:-}" = --no-state ]; then
    state=no
    shift
fi
if [ $# -ne 3 ]; then
    echo "usage: lay_out_jobs.sh [--no-state] TEMPLATE DEST N" >&2
    exit 2
fi
template=$1 dest=$2 count=$3
case $count in
    '' | *[!0-9]*) echo "lay_out_jobs.sh: N must be a number: $count" >&2; exit 2 ;;
esac
[ -d "$template" ] || { echo "lay_out_jobs.sh: $template: not a directory" >&2; exit 1; }

mkdir -p "$dest"
i=0
while [ "$i" -lt "$count" ]; do
    job=$dest/$i
    mkdir "$job" || { echo "lay_out_jobs.sh: $job: cannot create it (does it exist?)" >&2; exit 1; }
    for entry in "$template"/* "$template"/.[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        case ${entry##*/} in
            # The job's own records and state, and the batch system's logs of it.
            ostrel_ooniprobe_state* | ostrel_ooniprobe_journal | progress | result_0.dat | \
                ostrel_ooniprobe_out0 | stderr.txt | slurm.out | slurm.err) continue ;;
        esac
        cp -pR "$entry" "$job/"
    done
    if [ "$state" = yes ]; then
        : >"$job/ostrel_ooniprobe_state"
    fi
    : >"$job/ostrel_ooniprobe_journal"
    i=$((i + 1))
done
