#!/bin/sh
# One job of ostrel_ooniprobe per array task, task N in the job directory jobs/N under the
# directory this is submitted from. Lay the directories out first with lay_out_jobs.sh, then:
#
#   sbatch --array=0-15 ostrel_array.sbatch
#
# The choices below, and the ones left out on purpose, are explained in the README, "Slurm".
#
#SBATCH --job-name=ostrel_ooniprobe
#SBATCH --array=0-15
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

# Where the release archive was unpacked.
bin=${OSTREL_BIN:-/opt/ostrel_ooniprobe-1.0.0-x86_64-linux/bin}
state=ostrel_ooniprobe_state

cd "jobs/${SLURM_ARRAY_TASK_ID:?run this as a job array: sbatch --array=...}" || exit 1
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
