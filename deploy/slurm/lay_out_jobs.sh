#!/bin/sh
# Lays out the job directories of a job array: DEST/0 ... DEST/N-1, each a copy of the
# template directory (the probe, its configuration, the settings file, whatever else the
# probe needs), without the records of any earlier job, with an empty state file, which
# makes each job resumable, and an empty journal, where each job keeps a line for each
# thing it does. Neither is ever copied: each is one job's own. Then prints the command
# that checks the fleet and submits the array over exactly those directories.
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
while [ "$dest" != / ] && [ "${dest%/}" != "$dest" ]; do dest=${dest%/}; done
case $count in
    '' | *[!0-9]*) echo "lay_out_jobs.sh: N must be a number: $count" >&2; exit 2 ;;
esac
if [ "$count" -lt 1 ]; then
    echo "lay_out_jobs.sh: N must be 1 or more: $count" >&2
    exit 2
fi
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

# What to submit: the array over the tasks laid out, no more and no fewer (a task without its
# directory fails before its script starts, since Slurm cannot open its output there), from
# the directory that holds jobs/, with the programs of the release this script came with.
here=$(cd "$(dirname "$0")" && pwd)
release=$(cd "$here/../../../.." && pwd)
submit_from=$(cd "$(dirname "$dest")" && pwd)
if [ -x "$release/bin/ostrel_ooniprobe" ]; then
    # Unpacked from the release archive: share/ostrel_ooniprobe/deploy/slurm/.
    bin="OSTREL_BIN=$release/bin "
    check=$release/bin/ostrel_ooniprobe_check
elif command -v ostrel_ooniprobe_check >/dev/null 2>&1; then
    bin=
    check=ostrel_ooniprobe_check
else
    bin="OSTREL_BIN=/the/release/bin "
    check=/the/release/bin/ostrel_ooniprobe_check
fi
echo "lay_out_jobs.sh: laid out $dest/0 to $dest/$((count - 1)); check them and submit the array with"
echo "  cd $submit_from && $check -q --strict ${dest##*/}/* &&"
echo "    ${bin}sbatch --array=0-$((count - 1)) $here/ostrel_array.sbatch"
if [ "${dest##*/}" != jobs ]; then
    echo "lay_out_jobs.sh: the template runs task N in jobs/N of the directory it is submitted from: name DEST jobs" >&2
fi
