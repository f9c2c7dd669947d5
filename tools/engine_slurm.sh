#!/usr/bin/env bash
# Runs jobs of the stand-in probe under a real single-node Slurm through deploy/slurm/, as
# an operator would, and checks what the engine recorded and what the jobs left.
#
#   tools/engine_slurm.sh [BINDIR]     BINDIR holds ostrel_ooniprobe, ostrel_ooniprobe_check
#                                      and ostrel_ooniprobe_status (default build/release)
#
# Needs root: it installs slurmctld, slurmd, slurm-client and munge if missing, and starts
# munged, slurmctld and slurmd with their own configuration, state, sockets, ports, logs and
# pid files in a fresh temporary directory (nothing in /etc), and stops each by its process
# id at the end, whatever happens. About three minutes, most of it the time-limit case.
set -euo pipefail
name=engine_slurm.sh
. "$(dirname "$0")/engine_common.sh"

bindir=$(cd "${1:-$top/build/release}" && pwd)
for program in ostrel_ooniprobe ostrel_ooniprobe_check ostrel_ooniprobe_status; do
    [ -x "$bindir/$program" ] || die "$bindir: no $program (build it first)"
done
status_bin=$bindir/ostrel_ooniprobe_status
need_root "Slurm"
install_packages slurmctld slurmd slurm-client munge

sbatch=/usr/bin/sbatch scancel=/usr/bin/scancel scontrol=/usr/bin/scontrol squeue=/usr/bin/squeue
work=$(mktemp -d /tmp/ostrel-slurm.XXXXXX)
chmod 755 "$work" # the job's processes and munge's clients must reach into it
export SLURM_CONF=$work/slurm.conf
poller=

cleanup() {
    local status=$?
    set +e
    if [ -n "$poller" ]; then kill "$poller" 2>/dev/null; fi
    # Jobs first, so that no job step outlives its slurmd.
    if [ -f "$work/slurmctld.pid" ]; then
        "$scancel" --quiet --full --signal=KILL --user=root 2>/dev/null
        "$scancel" --quiet --user=root 2>/dev/null
        local i
        for ((i = 0; i < 100; i++)); do
            [ -z "$("$squeue" --noheader --format=%i 2>/dev/null | grep -v '^$')" ] && break
            sleep 0.2
        done
    fi
    kill_by_pid_file "$work/slurmd.pid" slurmd
    kill_by_pid_file "$work/slurmctld.pid" slurmctld
    kill_by_pid_file "$work/munge/munged.pid" munged
    if [ "$status" != 0 ] || [ "$failures" != 0 ] || [ "${KEEP:-}" = 1 ]; then
        for log in "$work"/log/*.log; do
            printf '\n--- last lines of %s\n' "$log"
            tail -n 30 "$log"
        done
        echo "files kept in $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- The daemons ---------------------------------------------------------------------
mkdir -p "$work"/{state,spool,log,munge,key}
chmod 700 "$work/key"
head -c 1024 /dev/urandom >"$work/key/munge.key"
chmod 400 "$work/key/munge.key"
# --force: munged declines to run as root otherwise.
/usr/sbin/munged --force --socket="$work/munge/munge.sock" --key-file="$work/key/munge.key" \
    --pid-file="$work/munge/munged.pid" --seed-file="$work/key/munged.seed" \
    --log-file="$work/log/munged.log" || die "munged did not start (see above)"

host=$(hostname -s)
# Ports of this test's own, away from the usual 6817/6818 of a machine's own Slurm.
port=$((20000 + ($$ % 5000) * 2))
cat >"$work/slurm.conf" <<EOF
ClusterName=ostreltest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
# A requeued job waits for its credential to expire before it starts again: 10 s, not 120.
AuthInfo=socket=$work/munge/munge.sock,cred_expire=10
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
# The advice in deploy/README.md assumes cgroup process tracking: with linuxproc or pgid
# Slurm loses track of processes that leave their parent.
ProctrackType=proctrack/cgroup
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
# The default; anything under the program's 5 s grace and a bit would cut it.
KillWait=30
# Finished jobs stay visible to scontrol for the checks.
MinJobAge=600
ReturnToService=2
MpiDefault=none
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP OverSubscribe=FORCE:32
EOF
cat >"$work/cgroup.conf" <<EOF
CgroupPlugin=cgroup/v1
CgroupMountpoint=/sys/fs/cgroup
ConstrainCores=no
ConstrainRAMSpace=no
EOF
/usr/sbin/slurmctld -i || die "slurmctld did not start: $(tail -n 5 "$work/log/slurmctld.log" 2>/dev/null)"
/usr/sbin/slurmd || die "slurmd did not start: $(tail -n 5 "$work/log/slurmd.log" 2>/dev/null)"
node_idle() { /usr/bin/sinfo --noheader --format=%t 2>/dev/null | grep -qx idle; }
wait_for 60 "the node to be idle" node_idle || die "the node did not come up"
say "Slurm $("$scontrol" --version | cut -d' ' -f2) up in $work (ports $port, $((port + 1)))"

resumable=no
if build_resumes "$bindir/ostrel_ooniprobe"; then resumable=yes; fi

# --- Helpers -------------------------------------------------------------------------
# fleet NAME SETTINGS COUNT: a submit directory NAME holding jobs/0 ... jobs/COUNT-1; what
# the layout script printed in NAME/layout.txt.
fleet() {
    local dir=$work/$1
    mkdir "$dir"
    "$top/tools/lay_out_job.sh" "$dir/template" "$2"
    "$top/deploy/slurm/lay_out_jobs.sh" "$dir/template" "$dir/jobs" "$3" >"$dir/layout.txt"
}
# submit NAME [SBATCH OPTIONS...]: submits the array template from NAME; prints the job id.
# The preflight lets warnings through: the jobs here pause seconds, not hours.
submit() {
    local dir=$work/$1
    shift
    (cd "$dir" && OSTREL_BIN=$bindir OSTREL_CHECK_OPTIONS=${OSTREL_CHECK_OPTIONS--q} \
        "$sbatch" --parsable "$@" \
        "$top/deploy/slurm/ostrel_array.sbatch") | cut -d';' -f1
}
# field JOB NAME: one field of scontrol's record of one job (an array task: ID_TASK).
field() {
    "$scontrol" --oneliner show job "$1" 2>/dev/null | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n 1
}
state_is() { [ "$(field "$1" JobState)" = "$2" ]; }
ended() {
    case $(field "$1" JobState) in
        COMPLETED | CANCELLED | FAILED | TIMEOUT | NODE_FAIL | OUT_OF_MEMORY | PREEMPTED) return 0 ;;
    esac
    return 1
}
all_ended() { # JOB COUNT
    local t
    for ((t = 0; t < $2; t++)); do ended "$1_$t" || return 1; done
}
verdict_is() { # JOB STATE EXITCODE
    local state code
    state=$(field "$1" JobState) code=$(field "$1" ExitCode)
    [ "$state $code" = "$2 $3" ] || { say "  $1: $state $code, expected $2 $3"; return 1; }
}
running_tasks() { "$squeue" --noheader --states=RUNNING --jobs="$1" --format=%i | grep -c . || true; }
# status_of NAME [OPTIONS...]: the status program over NAME's job directories, run beside
# jobs/ as an operator runs it.
status_of() {
    local dir=$work/$1
    shift
    (cd "$dir" && "$status_bin" "$@" jobs/*)
}
# show_status NAME [OPTIONS...]: the table in the log, to read beside the verdicts.
show_status() {
    local code=0
    status_of "$@" | sed 's/^/      /' || code=$?
    say "      (exit status $code)"
}
# rows_are NAME STATE: the status gives every one of NAME's job directories STATE.
rows_are() {
    local totals jobs count
    totals=$(status_of "$1" --json | grep '"type":"totals"' || true)
    jobs=$(printf '%s' "$totals" | sed -n 's/.*"jobs":\([0-9]*\).*/\1/p')
    count=$(printf '%s' "$totals" | sed -n "s/.*\"$2\":\([0-9]*\).*/\1/p")
    [ -n "$jobs" ] && [ "$jobs" -gt 0 ] && [ "$count" = "$jobs" ]
}

# --- The time limit, started first: Slurm looks at limits about every 30 s ------------
fleet limit "1 1 300" 1
limit_job=$(submit limit --array=0 --time=1)
# The same with a warning signal to the batch shell before the limit, which the template
# does not use.
fleet warned "1 1 300" 1
warned_job=$(submit warned --array=0 --time=1 --signal=B:TERM@30)

# --- An array of 16 running side by side ----------------------------------------------
say "array: 16 tasks of \"1 1 8\" on one node"
fleet array "1 1 8" 16
check "the layout script's line checks the fleet and submits --array=0-15" \
    eval 'grep -q -- "ostrel_ooniprobe_check -q --strict jobs/\* &&\$" "$work/array/layout.txt" &&
          grep -q -- " sbatch --array=0-15 $top/deploy/slurm/ostrel_array.sbatch\$" "$work/array/layout.txt"'
array_job=$(submit array --array=0-15)
most=0
count_running() {
    local n
    n=$(running_tasks "$array_job")
    [ "$n" -gt "$most" ] && most=$n
    return 0
}
array_running() { count_running && [ "$most" -ge 16 ] && rows_are array running; }
array_done() { count_running && all_ended "$array_job" 16; }
check "the status, while all 16 run: every row running" \
    wait_for 60 "all 16 rows running" array_running
show_status array
wait_for 180 "the array to end" array_done || fail "the array did not end"
check "all 16 tasks ran at once ($most at most)" [ "$most" -ge 16 ]
array_ok=yes
for ((t = 0; t < 16; t++)); do
    dir=$work/array/jobs/$t
    if ! verdict_is "${array_job}_$t" COMPLETED 0:0 || ! job_completed "$dir" 6 ||
        file_has "$dir/slurm.out" '^error:' || [ -s "$dir/slurm.err" ]; then
        say "  task $t: $(ls "$dir" | tr '\n' ' ')"
        array_ok=no
    fi
done
check "every task COMPLETED 0:0 with its records, no error from the preflight, nothing in slurm.err" \
    [ "$array_ok" = yes ]
check "the status at the end: every row done, exit status 0, no row for -q" \
    eval 'rows_are array "done" && quiet=$(status_of array -q) && ! grep -q "^jobs/" <<<"$quiet"'
show_status array
show_status array -q

# --- The preflight --------------------------------------------------------------------
say "the template's preflight (-q --strict by default) on a job with a warning"
fleet preflight "1 1 5" 1
dir=$work/preflight/jobs/0
job=$(cd "$work/preflight" && env -u OSTREL_CHECK_OPTIONS OSTREL_BIN="$bindir" \
    "$sbatch" --parsable --array=0 "$top/deploy/slurm/ostrel_array.sbatch" | cut -d';' -f1)
wait_for 60 "the task to end" ended "${job}_0" || true
check "FAILED 1:0, the warning in slurm.out, the job never started" \
    eval 'verdict_is "${job}_0" FAILED 1:0 && file_has "$dir/slurm.out" "^warning: " && absent "$dir/progress"'

# --- An array past the directories laid out ---------------------------------------------
# A task without its directory fails before its script starts: Slurm cannot open the output
# the template names there. With the output elsewhere, the template itself refuses it.
say "an array of 2 over one job directory"
fleet past "0 1 0" 1
job=$(submit past --array=0-1)
elsewhere=$(submit past --array=1 --output=past-%a.out --error=past-%a.err)
wait_for 60 "the tasks to end" eval 'all_ended "$job" 2 && ended "${elsewhere}_1"' || true
check "the task with its directory COMPLETED 0:0; the one past them FAILED 0:53 (no output) without running" \
    eval 'verdict_is "${job}_0" COMPLETED 0:0 && verdict_is "${job}_1" FAILED 0:53 && [ ! -e "$work/past/jobs/1" ]'
check "with its output elsewhere, the template refuses the task: FAILED 1:0, and says why" \
    eval 'verdict_is "${elsewhere}_1" FAILED 1:0 &&
          file_has "$work/past/past-1.err" "^ostrel_array.sbatch: .*/jobs/1: no such job directory"'

# --- scancel in a run -----------------------------------------------------------------
say "scancel in a run"
fleet cancel "1 1 1" 1
dir=$work/cancel/jobs/0
job=$(STANDIN_SLEEP=120 STANDIN_SIGNALS=1 submit cancel --array=0)
if wait_for 60 "the run to start" test -s "$dir/standin.pid"; then
    "$scancel" "${job}_0"
    wait_for 30 "the task to end" ended "${job}_0" || true
    check "CANCELLED 0:15" verdict_is "${job}_0" CANCELLED 0:15
    check "the message in slurm.err" file_has "$dir/slurm.err" '^ostrel_ooniprobe: stopped by SIGTERM$'
    check "nothing of the run left" wait_for 10 "the run's processes to end" nothing_left_in "$dir"
    check "the job stopped: no result, no report, progress 0.0" \
        eval 'job_stopped "$dir" && holds "$dir/progress" 0.0'
else
    fail "the run never started: $(ls "$dir")"
fi

# --- scontrol suspend and resume in a pause --------------------------------------------
say "scontrol suspend and resume in a pause of 6 s"
fleet suspend "1 1 6" 1
dir=$work/suspend/jobs/0
job=$(submit suspend --array=0)
if wait_for 60 "the first cycle's runs" has_lines "$dir/runs.log" 6; then
    sleep 1
    "$scontrol" suspend "${job}_0"
    check "SUSPENDED" wait_for 10 "the suspension" state_is "${job}_0" SUSPENDED
    # The status is read within the 3 s of the suspension; its verdict and table follow the
    # resume, so that the suspension lasts no longer for them.
    sleep 3 &
    sleeper=$!
    seen=no
    if wait_for 2 "the row to be suspended" rows_are suspend suspended; then seen=yes; fi
    table=$(show_status suspend)
    wait "$sleeper"
    "$scontrol" resume "${job}_0"
    check "the status while SUSPENDED: suspended" [ "$seen" = yes ]
    say "$table"
    wait_for 60 "the task to end" ended "${job}_0" || true
    check "COMPLETED 0:0 with its records" \
        eval 'verdict_is "${job}_0" COMPLETED 0:0 && job_completed "$dir" 6'
    ms=$(elapsed_ms "$dir" || true)
    check "the pause kept its length: the job took $ms ms, 6 s of pause and not 3 s more" \
        eval '[ "${ms:-0}" -ge 6000 ] && [ "${ms:-0}" -lt 8500 ]'
else
    fail "the runs never ended: $(ls "$dir")"
fi

# --- scancel --batch -s TSTP, then -s CONT, in a run ----------------------------------------
say "scancel --batch -s TSTP then -s CONT in a run of 3 s"
fleet tstp "0 1 0" 1
dir=$work/tstp/jobs/0
job=$(STANDIN_SLEEP=3 STANDIN_SLOW=im STANDIN_SIGNALS=1 submit tstp --array=0)
if wait_for 60 "the run to start" test -s "$dir/standin.pid"; then
    "$scancel" --batch --signal=TSTP "${job}_0"
    sleep 5 &
    sleeper=$!
    check "the status: suspended (Slurm still says RUNNING)" \
        wait_for 4 "the row to be suspended" rows_are tstp suspended
    show_status tstp
    wait "$sleeper"
    check "the run stopped: not ended 5 s later, the task still RUNNING to Slurm" \
        eval '[ "$(lines "$dir/runs.log")" = 0 ] && state_is "${job}_0" RUNNING'
    "$scancel" --batch --signal=CONT "${job}_0"
    wait_for 60 "the task to end" ended "${job}_0" || true
    check "resumed: COMPLETED 0:0 with its records" \
        eval 'verdict_is "${job}_0" COMPLETED 0:0 && job_completed "$dir" 6'
else
    fail "the run never started: $(ls "$dir")"
fi

# --- scancel of a suspended task ----------------------------------------------------------
say "scancel of a task suspended in a run"
fleet killed "1 1 1" 1
dir=$work/killed/jobs/0
job=$(STANDIN_SLEEP=120 STANDIN_SIGNALS=1 submit killed --array=0)
if wait_for 60 "the run to start" test -s "$dir/standin.pid"; then
    "$scontrol" suspend "${job}_0"
    wait_for 10 "the suspension" state_is "${job}_0" SUSPENDED || true
    "$scancel" "${job}_0"
    wait_for 60 "the task to end" ended "${job}_0" || true
    check "CANCELLED 0:9: killed, not stopped" verdict_is "${job}_0" CANCELLED 0:9
    check "no message: the program never saw a signal it could catch" \
        eval '! file_has "$dir/slurm.err" "^ostrel_ooniprobe:"'
    check "nothing of the run left" wait_for 10 "the run's processes to end" nothing_left_in "$dir"
else
    fail "the run never started: $(ls "$dir")"
fi

# --- Requeue in a pause, without a state file ------------------------------------------
say "scontrol requeue in a pause of a job without a state file"
mkdir "$work/fresh"
"$top/tools/lay_out_job.sh" "$work/fresh/template" "1 1 4"
"$top/deploy/slurm/lay_out_jobs.sh" --no-state "$work/fresh/template" "$work/fresh/jobs" 1
dir=$work/fresh/jobs/0
job=$(submit fresh --array=0)
if wait_for 60 "the pause" has_lines "$dir/runs.log" 6; then
    "$scontrol" requeue "${job}_0"
    wait_for 120 "the task to end again" eval \
        '[ "$(field "${job}_0" Restarts)" = 1 ] && ended "${job}_0"' || true
    check "requeued once, then COMPLETED 0:0" \
        eval 'verdict_is "${job}_0" COMPLETED 0:0 && [ "$(field "${job}_0" Restarts)" = 1 ]'
    check "begun again: every run twice, all records" job_completed "$dir" 12
    check "slurm.err kept the first start's message and says the job began again" \
        eval 'file_has "$dir/slurm.err" "^ostrel_ooniprobe: stopped by SIGTERM$" &&
              file_has "$dir/slurm.err" "requeued without ostrel_ooniprobe_state: the job starts again"'
else
    fail "the job never reached its pause: $(ls "$dir")"
fi

# --- Requeue in a pause, with the state file ------------------------------------------
if [ "$resumable" = yes ]; then
    say "scontrol requeue in a pause of a resumable job"
    fleet requeue "2 2 3" 1
    dir=$work/requeue/jobs/0
    job=$(submit requeue --array=0)
    # Every value "progress" takes, as often as it can be read.
    watch_values "$dir/progress" "$work/requeue/progress.seen"
    if wait_for 60 "progress 0.200000 (the second pause)" holds "$dir/progress" 0.200000; then
        "$scontrol" requeue "${job}_0"
        requeued_at=$SECONDS
        check "the status, between the requeue's stop and the next start: interrupted" \
            wait_for 30 "the row to be interrupted while the task is PENDING" \
            eval 'rows_are requeue interrupted && state_is "${job}_0" PENDING'
        show_status requeue
        wait_for 60 "the requeue" eval '[ "$(field "${job}_0" Restarts)" = 1 ]' || true
        if wait_for 60 "the row to be running again" \
            eval 'rows_are requeue running && state_is "${job}_0" RUNNING'; then
            pass "the status, once the task runs again ($((SECONDS - requeued_at)) s after the requeue): running"
        else
            fail "the status, once the task runs again: running"
        fi
        show_status requeue
        wait_for 120 "the task to end again" eval \
            '[ "$(field "${job}_0" Restarts)" = 1 ] && ended "${job}_0"' || true
        stop_watching "$dir/progress" "$work/requeue/progress.seen"
        check "requeued once, then COMPLETED 0:0 with its records" \
            eval 'verdict_is "${job}_0" COMPLETED 0:0 && [ "$(field "${job}_0" Restarts)" = 1 ] && job_completed "$dir" 12'
        check "no run again: the first cycle's six runs saw 0.0, the second's 0.400000" \
            eval '[ "$(grep -c "progress=0.0$" "$dir/runs.log")" = 6 ] && [ "$(grep -c "progress=0.400000$" "$dir/runs.log")" = 6 ]'
        check "progress never went back ($(tr '\n' ' ' <"$work/requeue/progress.seen"))" \
            never_back "$work/requeue/progress.seen"
        check "the first start's message kept in slurm.err (appended, not truncated)" \
            file_has "$dir/slurm.err" '^ostrel_ooniprobe: stopped by SIGTERM$'
        check "the status at the end: done" rows_are requeue "done"
    else
        fail "the job never reached its second pause: $(ls "$dir")"
    fi
    if [ -n "$poller" ]; then kill "$poller" 2>/dev/null || true; poller=; fi

    say "a chain of two continuations on the array's done jobs"
    before=$(snapshot "$work/array/jobs")
    chain=$(cd "$work/array" && OSTREL_BIN=$bindir OSTREL_CHECK_OPTIONS=-q SBATCH=$sbatch \
        "$top/deploy/slurm/submit_chain.sh" 2 --array=0-15 "$top/deploy/slurm/ostrel_array.sbatch")
    first=$(echo "$chain" | sed -n 1p) second=$(echo "$chain" | sed -n 2p)
    wait_for 120 "the chain to end" all_ended "$second" 16 || true
    chain_ok=yes
    for ((t = 0; t < 16; t++)); do
        verdict_is "${first}_$t" COMPLETED 0:0 && verdict_is "${second}_$t" COMPLETED 0:0 || chain_ok=no
    done
    check "both links COMPLETED 0:0 for every task" [ "$chain_ok" = yes ]
    check "nothing changed in the done jobs" eval '[ "$(snapshot "$work/array/jobs")" = "$before" ]'
else
    fail "requeue with a state file, continuation on a done state: this build does not keep ostrel_ooniprobe_state (a trial job left it empty)"
fi

# --- The time limit's verdict ----------------------------------------------------------
say "--time=1 in a pause"
dir=$work/limit/jobs/0
wait_for 200 "the time limit" ended "${limit_job}_0" || true
check "TIMEOUT 0:15" verdict_is "${limit_job}_0" TIMEOUT 0:15
check "the message in slurm.err" file_has "$dir/slurm.err" '^ostrel_ooniprobe: stopped by SIGTERM$'
check "the job stopped in its pause: six runs, no result, nothing left" \
    eval 'job_stopped "$dir" && [ "$(lines "$dir/runs.log")" = 6 ] && nothing_left_in "$dir"'
check "the status: interrupted, for a continuation to start" rows_are limit interrupted
show_status limit

say "--time=1 --signal=B:TERM@30 in a pause"
dir=$work/warned/jobs/0
wait_for 200 "the warning" ended "${warned_job}_0" || true
runtime=$(field "${warned_job}_0" RunTime)
check "FAILED 0:15, not TIMEOUT, and before the limit (after $runtime)" \
    eval 'verdict_is "${warned_job}_0" FAILED 0:15 && [[ $runtime < 00:01:00 ]]'
check "the message in slurm.err" file_has "$dir/slurm.err" '^ostrel_ooniprobe: stopped by SIGTERM$'

if [ "$failures" != 0 ]; then
    say "$name: $failures failed"
    exit 1
fi
say "$name: all passed"
