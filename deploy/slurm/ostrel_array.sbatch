#!/bin/sh
# One job of ostrel_ooniprobe per array task, task N in the job directory jobs/N under the
# directory this is submitted from. Lay the directories out first with lay_out_jobs.sh, which
# prints the line to submit them with; for 16 of them:
#
#   sbatch --array=0-15 ostrel_array.sbatch
#
# The array is given on the command line, never here: it must be the directories laid out.
# The choices below, and the ones left out on purpose, are explained in deploy/README.md,
# "Slurm" (in the release, share/ostrel_ooniprobe/deploy/README.md).
#
#SBATCH --job-name=ostrel_ooniprobe
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
# Your partition's limit: at the limit the job is stopped (TIMEOUT) and, with a state file,
# a continuation job (submit_chain.sh) goes on where it was.
#SBATCH --time=2-00:00:00
# The program's messages (standard error) and the preflight's problems (standard output) go
# to the task's own job directory. Appended, not truncated: a requeued task keeps what its
# earlier starts said.
#SBATCH --output=jobs/%a/slurm.out
#SBATCH --error=jobs/%a/slurm.err
#SBATCH --open-mode=append
# A requeue (node failure, preemption, scontrol requeue) starts the task again; with a state
# file it goes on where it was. Say --no-requeue if the job directories have none.
#SBATCH --requeue
# No --signal: at the time limit Slurm sends SIGTERM to every process of the job, so the
# program stops its run itself and the task ends as TIMEOUT.

# The release's programs: OSTREL_BIN (lay_out_jobs.sh prints it), else those on the PATH. Slurm
# runs a copy of this script, so it cannot look beside itself.
bin=${OSTREL_BIN:-}
if [ -z "$bin" ] && command -v ostrel_ooniprobe >/dev/null 2>&1; then
    bin=$(dirname "$(command -v ostrel_ooniprobe)")
fi
if [ ! -x "$bin/ostrel_ooniprobe" ] || [ ! -x "$bin/ostrel_ooniprobe_check" ]; then
    echo "ostrel_array.sbatch: no ostrel_ooniprobe and ostrel_ooniprobe_check in ${bin:-the PATH}: submit with OSTREL_BIN=DIR, the release's bin" >&2
    exit 1
fi
state=ostrel_ooniprobe_state

job=jobs/${SLURM_ARRAY_TASK_ID:?run this as a job array: sbatch --array=0-N, N the last job directory}
if [ ! -d "$job" ]; then
    echo "ostrel_array.sbatch: $PWD/$job: no such job directory (the array goes past those laid out?)" >&2
    exit 1
fi
cd "$job" || exit 1
if [ ! -e "$state" ]; then
    if [ -n "${OSTREL_CHAIN:-}" ]; then
        echo "ostrel_array.sbatch: $PWD: no $state: a continuation would run the job again" >&2
        exit 1
    fi
    if [ "${SLURM_RESTART_COUNT:-0}" -gt 0 ]; then
        echo "ostrel_array.sbatch: $PWD: requeued without $state: the job starts again from the beginning" >&2
    fi
fi
# Preflight: a directory that would make the job fail, hang or do nothing useful, or that
# looks wrong (a warning), ends the task now with status 1, its problems in slurm.out.
# OSTREL_CHECK_OPTIONS=-q lets warnings through.
"$bin/ostrel_ooniprobe_check" ${OSTREL_CHECK_OPTIONS--q --strict} || exit 1
# exec: the program must be the batch step's process itself, or Slurm's signals reach
# only this shell and the task is recorded FAILED while the job goes on untracked.
exec "$bin/ostrel_ooniprobe"
