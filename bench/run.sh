#!/usr/bin/env bash
# Benchmark for ostrel_ooniprobe, run by hand: prints one table of figures from
# one run, each beside its target. It never fails on a figure; it fails only when
# it cannot measure (build error, a job that does not finish, missing tools).
#
#   bench/run.sh            builds the static release binary into
#                           build/bench-release, then measures it
#   bench/run.sh BINARY     measures BINARY as it is (no build)
#
# Progress and per-round figures go to stderr, the table to stdout.
# BENCH_ROUNDS=N sets the number of overhead rounds (default 7).
# One to two minutes on a 2-core machine: 14 timed jobs of 300 probe runs,
# 14 of 60 with and without a state file, 14 of 60 with a state file with and
# without a journal, 21 jobs without runs, two jobs with a 3 s pause, and two
# jobs under callgrind.
# bench/status.sh measures ostrel_ooniprobe_status over a fleet of job directories.
set -eu
# EPOCHREALTIME and `times` print the locale's decimal point; the parsing below
# expects a dot.
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)

# The probe file name and the command line the program hands to the shell for
# each group. The baseline must run exactly these, so they are checked against
# the program's own execve calls below when strace is at hand.
probe=ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu
groups='im circumvention unattended performance middlebox experimental'
probe_command() {
    printf '%s' "timeout 3600 ./$probe --config=ooniprobe_v3.10.0-beta.3.conf run $1" \
        " --software-name=\"Ostrel-ooniprobe\" --software-version=\"1.0.0\"" \
        " >> /dev/null 2>> stderr.txt"
}

rounds=${BENCH_ROUNDS:-7} # interleaved rounds of program and baseline
overhead_cycles=50    # 50 cycles x 6 groups = 300 probe runs a job
pause_seconds=3       # the pause watched for memory and idle CPU

say() { printf '%s\n' "$*" >&2; }
die() { say "bench: $*"; exit 1; }

# 1234567 -> 1,234,567 (the C locale has no grouping for printf's ' flag).
group_digits() { printf '%s' "$1" | sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/' -e 'ta'; }

# --- The binary --------------------------------------------------------------
if [ $# -ge 1 ]; then
    bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
    [ -x "$bin" ] || die "$1: not an executable file"
else
    build_dir=$repo/build/bench-release
    say "building the static release binary in $build_dir ..."
    build_log=$(mktemp)
    if ! { cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DOSTREL_STATIC=ON \
               -DOSTREL_TESTS=OFF &&
           cmake --build "$build_dir" --target ostrel_ooniprobe -j 2; } >"$build_log" 2>&1; then
        cat "$build_log" >&2
        rm -f "$build_log"
        die "build failed"
    fi
    rm -f "$build_log"
    bin=$build_dir/ostrel_ooniprobe
fi

# Other tenants' load moves the overhead figures more than the target allows;
# the table shows what it was.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-bench.XXXXXX")
bg_pid=
cleanup() {
    # Only the job this script started in the background, if it is still there.
    if [ -n "$bg_pid" ]; then kill "$bg_pid" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A fresh job directory with a probe that exits at once.
new_job() { # DIR SETTINGS
    "$repo/tools/lay_out_job.sh" --probe /bin/true "$1" "$2"
}

# Runs a job to its end and checks that it reached it, so that a broken build
# is not timed as a fast one.
check_job_done() { # DIR
    [ "$(cat "$1/progress" 2>/dev/null)" = "1.0" ] || die "job in $1 did not finish (progress not 1.0)"
}

# The baseline: the same command lines, in the same order, through `sh -c`,
# from a plain /bin/sh loop.
baseline=$tmp/baseline.sh
# shellcheck disable=SC2016 # $i and $1 belong to the generated script
{
    printf 'i=0\nwhile [ "$i" -lt "$1" ]; do\n'
    for g in $groups; do
        printf "    /bin/sh -c '%s'\n" "$(probe_command "$g")"
    done
    printf '    i=$((i + 1))\ndone\n'
} >"$baseline"

# --- Is the baseline faithful? -----------------------------------------------
if command -v strace >/dev/null 2>&1; then
    new_job "$tmp/trace" "0 1 0"
    (cd "$tmp/trace" && strace -f -qq -e trace=execve -e signal=none -s 1000 \
        -o "$tmp/trace.log" "$bin") >/dev/null 2>&1 ||
        die "strace could not run the program (no ptrace here? uninstall strace to skip the check)"
    sed -n 's/.*execve("\/bin\/sh", \["sh", "-c", "\(.*\)"\], .*/\1/p' "$tmp/trace.log" |
        sed 's/\\"/"/g' >"$tmp/program.cmds"
    for g in $groups; do probe_command "$g"; echo; done >"$tmp/baseline.cmds"
    cmp -s "$tmp/program.cmds" "$tmp/baseline.cmds" ||
        die "the program's shell command lines differ from the baseline's:
$(diff "$tmp/program.cmds" "$tmp/baseline.cmds" || true)"
    say "baseline command lines match the program's (checked with strace)"
else
    say "strace not installed: baseline command lines not checked against the program"
fi

# --- 1. Overhead per probe run -----------------------------------------------
# CPU time is the shell's `times` children line: getrusage(RUSAGE_CHILDREN),
# which holds every waited-for descendant (the program or the sh loop, each sh,
# timeout, the probe), to the millisecond. `times` must run in this very shell,
# not inside $(...), whose fork starts its own children count at zero: hence the
# file, and a result handed back in a variable.
children_cpu_ms() { # sets cpu_now_ms
    times >"$tmp/times"
    local user sys
    { read -r _; read -r user sys; } <"$tmp/times" # line 2: the children
    # "0m1.234s 0m0.567s" -> user + sys in milliseconds
    cpu_now_ms=$(printf '%s %s\n' "$user" "$sys" | awk '{
        n = 0
        for (i = 1; i <= 2; i++) { split($i, a, "m"); sub("s", "", a[2]); n += a[1] * 60000 + a[2] * 1000 }
        printf "%d\n", n + 0.5 }')
}
now_us() { local t=$EPOCHREALTIME; printf '%s\n' "${t/./}"; }

# Sets wall_us and cpu_ms for one timed command in job directory $1.
time_job() { # DIR COMMAND...
    local dir=$1 t0 t1 c0 c1
    shift
    rm -f "$dir/progress" "$dir/stderr.txt"
    children_cpu_ms
    c0=$cpu_now_ms
    t0=$EPOCHREALTIME
    (cd "$dir" && exec "$@")
    t1=$EPOCHREALTIME
    children_cpu_ms
    c1=$cpu_now_ms
    wall_us=$((${t1/./} - ${t0/./}))
    cpu_ms=$((c1 - c0))
}

new_job "$tmp/prog" "0 $overhead_cycles 0"
new_job "$tmp/base" "0 $overhead_cycles 0"
run_program() { time_job "$tmp/prog" "$bin"; check_job_done "$tmp/prog"; }
run_baseline() { time_job "$tmp/base" /bin/sh "$baseline" "$overhead_cycles"; }

say "overhead: $rounds rounds of $((overhead_cycles * 6)) probe runs, program and sh loop interleaved"
# One untimed pair first, so that sh, timeout, their libraries and the probe
# are in the page cache for both sides alike.
run_program
run_baseline
: >"$tmp/rounds"
for ((r = 1; r <= rounds; r++)); do
    # Alternate which side goes first, so that a drift in machine load does not
    # always favour the same one.
    if ((r % 2)); then
        run_program; pw=$wall_us pc=$cpu_ms
        run_baseline; bw=$wall_us bc=$cpu_ms
    else
        run_baseline; bw=$wall_us bc=$cpu_ms
        run_program; pw=$wall_us pc=$cpu_ms
    fi
    ((bw > 0 && bc > 0)) || die "baseline took no measurable time"
    printf '%s %s %s %s\n' "$pw" "$pc" "$bw" "$bc" >>"$tmp/rounds"
    say "$(printf '  round %d: program %5d ms wall %5d ms CPU | sh loop %5d ms wall %5d ms CPU' \
        "$r" $((pw / 1000)) "$pc" $((bw / 1000)) "$bc")"
done
# Median of the per-round ratios: each ratio compares two runs made close
# together, and the median drops the rounds another tenant disturbed.
# The lowest and highest ratios go beside it: on a shared machine their spread
# says how far the median can be trusted.
median() { # numbers on stdin, one a line -> "median min max"
    sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)], v[1], v[NR] }'
}
median_ratio() { # NUMERATOR_COLUMN DENOMINATOR_COLUMN -> "median min max"
    awk -v n="$1" -v d="$2" '{ printf "%.3f\n", $n / $d }' "$tmp/rounds" | median
}
read -r wall_ratio wall_min wall_max <<<"$(median_ratio 1 3)"
read -r cpu_ratio cpu_min cpu_max <<<"$(median_ratio 2 4)"
# The same medians as time per probe run, for a sense of scale.
median_extra_us() { # PROGRAM_COLUMN BASELINE_COLUMN SCALE_TO_US
    awk -v p="$1" -v b="$2" -v s="$3" -v n=$((overhead_cycles * 6)) \
        '{ printf "%.0f\n", ($p - $b) * s / n }' "$tmp/rounds" | median | cut -d' ' -f1
}
wall_extra_us=$(median_extra_us 1 3 1)
cpu_extra_us=$(median_extra_us 2 4 1000)
base_cpu_us=$(awk -v n=$((overhead_cycles * 6)) '{ printf "%.0f\n", $4 * 1000 / n }' "$tmp/rounds" |
    median | cut -d' ' -f1)

# --- 1b. The state writes of a resumable job --------------------------------
# The same program on the same jobs, with and without a state file, interleaved:
# the difference per probe run is what the state's two durable writes per run
# (and the lock) cost on the disk that holds $tmp; its file system goes beside it,
# since a tmpfs makes fsync free.
state_cycles=$((overhead_cycles / 5))
state_runs=$((state_cycles * 6))
new_job "$tmp/state" "0 $state_cycles 0"
new_job "$tmp/nostate" "0 $state_cycles 0"
state_fs=$(stat -f -c %T "$tmp")
run_state_job() {
    : >"$tmp/state/ostrel_ooniprobe_state" # a new resumable job each time
    time_job "$tmp/state" "$bin"
    check_job_done "$tmp/state"
    grep -qx 'done yes' "$tmp/state/ostrel_ooniprobe_state" ||
        die "the resumable job in $tmp/state did not record its end"
}
run_plain_job() { time_job "$tmp/nostate" "$bin"; check_job_done "$tmp/nostate"; }
say "state writes: $rounds rounds of $state_runs probe runs, with and without a state file ($state_fs)"
run_state_job
run_plain_job
: >"$tmp/state_rounds"
for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then
        run_state_job; sw=$wall_us sc=$cpu_ms
        run_plain_job; nw=$wall_us nc=$cpu_ms
    else
        run_plain_job; nw=$wall_us nc=$cpu_ms
        run_state_job; sw=$wall_us sc=$cpu_ms
    fi
    printf '%s %s %s %s\n' "$sw" "$sc" "$nw" "$nc" >>"$tmp/state_rounds"
done
state_wall_us=$(awk -v n="$state_runs" '{ printf "%.0f\n", ($1 - $3) / n }' "$tmp/state_rounds" |
    median | cut -d' ' -f1)
state_cpu_us=$(awk -v n="$state_runs" '{ printf "%.0f\n", ($2 - $4) * 1000 / n }' "$tmp/state_rounds" |
    median | cut -d' ' -f1)

# --- 1c. The journal of a resumable job --------------------------------------
# The same resumable job with and without a journal beside its state, interleaved: the
# difference per probe run is what the journal's two lines a run and its flush to disk
# before the state's write after the run cost, beside the state's own figures above.
new_job "$tmp/journal" "0 $state_cycles 0"
run_journal_job() {
    : >"$tmp/journal/ostrel_ooniprobe_state"
    : >"$tmp/journal/ostrel_ooniprobe_journal" # a new journal each time
    time_job "$tmp/journal" "$bin"
    check_job_done "$tmp/journal"
    [ "$(grep -c $'\trun-end\t' "$tmp/journal/ostrel_ooniprobe_journal")" = "$state_runs" ] ||
        die "the journal in $tmp/journal does not hold every run"
}
say "journal writes: $rounds rounds of $state_runs probe runs, a state file with and without a journal ($state_fs)"
run_journal_job
run_state_job
: >"$tmp/journal_rounds"
for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then
        run_journal_job; jw=$wall_us jc=$cpu_ms
        run_state_job; sw=$wall_us sc=$cpu_ms
    else
        run_state_job; sw=$wall_us sc=$cpu_ms
        run_journal_job; jw=$wall_us jc=$cpu_ms
    fi
    printf '%s %s %s %s\n' "$jw" "$jc" "$sw" "$sc" >>"$tmp/journal_rounds"
done
journal_wall_us=$(awk -v n="$state_runs" '{ printf "%.0f\n", ($1 - $3) / n }' "$tmp/journal_rounds" |
    median | cut -d' ' -f1)
journal_cpu_us=$(awk -v n="$state_runs" '{ printf "%.0f\n", ($2 - $4) * 1000 / n }' "$tmp/journal_rounds" |
    median | cut -d' ' -f1)

# --- 1d. The job's end --------------------------------------------------------
# What the end costs: the flushes to disk of a job without runs (its start and its end),
# the flushes each probe run adds, and the wall time of such a job, median of the rounds,
# without a state file, with one, and with one and a journal. BENCH_BEFORE=BINARY measures
# an earlier build beside this one, so that a change shows as before and after.
end_job_dir() { # KIND SETTINGS -> a fresh directory in $end_dir
    end_dir=$tmp/end-$1
    rm -rf "$end_dir"
    new_job "$end_dir" "$2"
    case $1 in
    state) : >"$end_dir/ostrel_ooniprobe_state" ;;
    journal) : >"$end_dir/ostrel_ooniprobe_state"; : >"$end_dir/ostrel_ooniprobe_journal" ;;
    esac
}
flushes_of() { # BINARY KIND SETTINGS -> the program's fsync and fdatasync calls
    end_job_dir "$2" "$3"
    (cd "$end_dir" && strace -qq -e trace=fsync,fdatasync -o "$tmp/flushes.log" "$1") \
        >/dev/null 2>&1 || die "strace could not run $1"
    check_job_done "$end_dir"
    grep -c '^f' "$tmp/flushes.log" || true
}
end_figures() { # BINARY -> end_flushes, end_runs, end_time: "none state journal" each
    local b=$1 kind
    end_flushes="" end_runs="" end_time=""
    for kind in none state journal; do
        if command -v strace >/dev/null 2>&1; then
            local at_end with_runs
            at_end=$(flushes_of "$b" "$kind" "0 0 0")
            with_runs=$(flushes_of "$b" "$kind" "0 1 0")
            end_flushes+="$at_end "
            end_runs+="$(awk -v a="$at_end" -v r="$with_runs" 'BEGIN { printf "%g", (r - a) / 6 }') "
        else
            end_flushes+="n/a " end_runs+="n/a "
        fi
        : >"$tmp/end_rounds"
        for ((r = 1; r <= rounds; r++)); do
            end_job_dir "$kind" "0 0 0"
            time_job "$end_dir" "$b"
            check_job_done "$end_dir"
            echo "$wall_us" >>"$tmp/end_rounds"
        done
        end_time+="$(median <"$tmp/end_rounds" | cut -d' ' -f1) "
    done
}
say "the job's end: flushes and time of a job without runs, $rounds rounds each ($state_fs)"
end_figures "$bin"
end_after=("$end_flushes" "$end_runs" "$end_time")
end_before=()
if [ -n "${BENCH_BEFORE:-}" ]; then
    [ -x "$BENCH_BEFORE" ] || die "BENCH_BEFORE=$BENCH_BEFORE: not an executable file"
    end_figures "$BENCH_BEFORE"
    end_before=("$end_flushes" "$end_runs" "$end_time")
fi
slashed() { printf '%s' "$1" | sed 's/ *$//; s/ / \/ /g'; }

# --- 2 and 3. Peak memory and CPU during a pause -----------------------------
new_job "$tmp/pause" "1 1 $pause_seconds"
# The subshell execs the program, so $! is the program's own pid, not a shell's.
(cd "$tmp/pause" && exec "$bin") &
bg_pid=$!
expected_comm=$(basename "$bin" | cut -c1-15)

# In a pause, as while a probe runs, the program waits for signals in
# rt_sigtimedwait (128); in a pause it has no child, as this job leaves none.
in_pause() {
    local nr rest children
    read -r nr rest 2>/dev/null <"/proc/$bg_pid/syscall" || return 1
    children=$(cat "/proc/$bg_pid/task/$bg_pid/children" 2>/dev/null) || return 1
    [ "$nr" = 128 ] && [ -z "$children" ]
}
# Between two runs the program can look so for an instant (one shell reaped, the next not
# started): the pause is the wait that is still there a moment later.
pause_seen() { in_pause && sleep 0.02 && in_pause; }
own_cpu_ticks() { # utime + stime of the program alone (fields 14 and 15)
    local stat f
    stat=$(cat "/proc/$bg_pid/stat")
    read -r -a f <<<"${stat##*) }" # fields from 3 on; the name may hold spaces
    printf '%s\n' $((f[11] + f[12]))
}

for ((i = 0; i < 400; i++)); do # up to 20 s for the six probe runs
    pause_seen && break
    kill -0 "$bg_pid" 2>/dev/null ||
        die "the pause job ended before its pause was seen (is /proc/PID/syscall readable here?)"
    sleep 0.05
done
pause_seen || die "the pause job never reached its pause (is /proc/PID/syscall readable here?)"
[ "$(cat "/proc/$bg_pid/comm")" = "$expected_comm" ] || die "pid $bg_pid is not the program"
vm_hwm_kb=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$bg_pid/status")
# Own CPU ticks while CONDITION holds: sets idle_ticks and watched_ms. The stat is
# read first, so a reading followed by "still holds" lies inside the wait.
watch_while() { # CONDITION
    local ticks_start ticks_end ticks t t0 t1
    ticks_start=$(own_cpu_ticks)
    t0=$(now_us)
    ticks_end=$ticks_start t1=$t0
    while :; do
        ticks=$(own_cpu_ticks 2>/dev/null) || break
        t=$(now_us)
        "$1" || break
        ticks_end=$ticks t1=$t
        sleep 0.05
    done
    idle_ticks=$((ticks_end - ticks_start))
    watched_ms=$(((t1 - t0) / 1000))
}
# After the watch: the job must end well, and the wait must have been watched whole.
finish_watched() { # JOB_DIR WHAT
    local status=0
    wait "$bg_pid" || status=$?
    bg_pid=
    ((status == 0)) || die "the $2 job exited with status $status"
    check_job_done "$1"
    ((watched_ms >= pause_seconds * 1000 - 500)) ||
        die "watched only $watched_ms ms of the ${pause_seconds} s $2"
}
watch_while in_pause
finish_watched "$tmp/pause" pause
pause_ticks=$idle_ticks pause_ms=$watched_ms

# --- 2b. Peak memory of a resumable job with a journal -----------------------
# Laid out as an operator lays out a job: a state file and a journal.
new_job "$tmp/pause_journal" "1 1 $pause_seconds"
: >"$tmp/pause_journal/ostrel_ooniprobe_state"
: >"$tmp/pause_journal/ostrel_ooniprobe_journal"
(cd "$tmp/pause_journal" && exec "$bin") &
bg_pid=$!
journal_paused() {
    grep -q $'\tpauses-begin\t' "$tmp/pause_journal/ostrel_ooniprobe_journal" && in_pause
}
for ((i = 0; i < 400; i++)); do
    journal_paused && break
    kill -0 "$bg_pid" 2>/dev/null || die "the journal's pause job ended before its pause was seen"
    sleep 0.05
done
journal_paused || die "the journal's pause job never reached its pause"
journal_hwm_kb=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$bg_pid/status")
status=0
wait "$bg_pid" || status=$?
bg_pid=
((status == 0)) || die "the journal's pause job exited with status $status"
check_job_done "$tmp/pause_journal"

# --- 3b. CPU while a long probe run goes on ----------------------------------
# The first group's probe sleeps; the program waits for it in rt_sigtimedwait (128),
# an older build in wait4 (61).
new_job "$tmp/run" "0 1 0"
printf '#!/bin/sh\n[ "$3" = im ] && exec sleep %s\nexit 0\n' "$pause_seconds" >"$tmp/run/$probe"
chmod +x "$tmp/run/$probe"
(cd "$tmp/run" && exec "$bin") &
bg_pid=$!
in_run_wait() {
    local nr rest
    read -r nr rest 2>/dev/null <"/proc/$bg_pid/syscall" || return 1
    [ "$nr" = 128 ] || [ "$nr" = 61 ]
}
for ((i = 0; i < 200; i++)); do
    in_run_wait && break
    sleep 0.02
done
in_run_wait || die "the run job was never seen waiting for its run"
watch_while in_run_wait
finish_watched "$tmp/run" "probe run"
run_ticks=$idle_ticks run_ms=$watched_ms

# --- 4. Instructions of the program's own process ----------------------------
instructions() { # SETTINGS -> Ir total, children not traced
    local dir=$tmp/cg-${1// /-}
    new_job "$dir" "$1"
    (cd "$dir" && valgrind --tool=callgrind --trace-children=no \
        --callgrind-out-file="$dir.out" "$bin") >"$dir.log" 2>&1 ||
        { cat "$dir.log" >&2; die "callgrind run of job \"$1\" failed"; }
    check_job_done "$dir"
    awk '$1 == "totals:" || $1 == "summary:" { print $2; exit }' "$dir.out"
}
if command -v valgrind >/dev/null 2>&1; then
    say "callgrind: jobs \"0 0 0\" and \"0 10 0\""
    ir_0=$(instructions "0 0 0")
    ir_10=$(instructions "0 10 0")
else
    say "valgrind is not installed: instruction counts skipped (apt-get install valgrind)"
    ir_0='' ir_10=''
fi

# --- The table ---------------------------------------------------------------
size_bytes=$(stat -c %s "$bin")
ldd_says=$(ldd "$bin" 2>&1 || true)
case $ldd_says in
*"not a dynamic executable"*) ldd_says="not a dynamic executable" ldd_ok=met ;;
*) ldd_says="dynamic" ldd_ok=MISSED ;;
esac

verdict() { # AWK_CONDITION -> met / MISSED
    awk "BEGIN { exit !($1) }" && echo met || echo MISSED
}
row() { printf '%-46s %-26s %-14s %s\n' "$@"; }

echo
echo "ostrel_ooniprobe benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
echo "binary: $bin"
echo "load average before the run: $load_before"
echo
row "figure" "result" "target" "verdict"
row "probe-run overhead vs sh loop, wall" "$wall_ratio ($wall_min..$wall_max)" "<= 1.02" "$(verdict "$wall_ratio <= 1.02")"
row "probe-run overhead vs sh loop, CPU" "$cpu_ratio ($cpu_min..$cpu_max)" "<= 1.02" "$(verdict "$cpu_ratio <= 1.02")"
row "state writes per probe run, wall" "+$state_wall_us us ($state_fs)" "-" "-"
row "state writes per probe run, CPU" "+$state_cpu_us us" "-" "-"
row "journal writes per probe run, wall" "+$journal_wall_us us ($state_fs)" "-" "-"
row "journal writes per probe run, CPU" "+$journal_cpu_us us" "-" "-"
row "flushes at a job's end (none/state/journal)" "$(slashed "${end_after[0]}")" "-" "-"
row "flushes per probe run (none/state/journal)" "$(slashed "${end_after[1]}")" "-" "-"
row "job without runs, wall us (none/state/journal)" "$(slashed "${end_after[2]}")" "-" "-"
if [ ${#end_before[@]} -gt 0 ]; then
    row "  before: flushes at a job's end" "$(slashed "${end_before[0]}")" "-" "-"
    row "  before: flushes per probe run" "$(slashed "${end_before[1]}")" "-" "-"
    row "  before: job without runs, wall us" "$(slashed "${end_before[2]}")" "-" "-"
fi
row "peak resident size (own VmHWM, in pause)" "$vm_hwm_kb kB" "<= 1024 kB" "$(verdict "$vm_hwm_kb <= 1024")"
row "  the same with a state and a journal" "$journal_hwm_kb kB" "<= 1024 kB" "$(verdict "$journal_hwm_kb <= 1024")"
row "own CPU across a ${pause_ms} ms pause" "$pause_ticks ticks" "0 ticks" "$(verdict "$pause_ticks == 0")"
row "own CPU across a ${run_ms} ms probe run" "$run_ticks ticks" "0 ticks" "$(verdict "$run_ticks == 0")"
if [ -n "$ir_10" ]; then
    row "own instructions, job \"0 0 0\"" "$(group_digits "$ir_0")" "-" "-"
    row "own instructions, job \"0 10 0\"" "$(group_digits "$ir_10")" "<= 250,000" "$(verdict "$ir_10 <= 250000")"
else
    row "own instructions" "n/a (no valgrind)" "<= 250,000" "-"
fi
row "binary size" "$(group_digits "$size_bytes") bytes" "-" "-"
row "ldd" "$ldd_says" "static" "$ldd_ok"
echo
echo "overhead: median of $rounds interleaved rounds (lowest..highest in brackets), each a job of"
echo "  $((overhead_cycles * 6)) probe runs (probe = /bin/true); ratio = program / plain /bin/sh loop"
echo "  running the same command lines via sh -c; median extra per probe run: $wall_extra_us us wall,"
echo "  $cpu_extra_us us CPU (the sh loop itself takes $base_cpu_us us CPU per probe run);"
echo "  CPU = user + sys of all waited-for descendants (getrusage RUSAGE_CHILDREN via bash times)."
echo "state writes: median extra per probe run of a resumable job (a state file in the job"
echo "  directory) over the same job without one, $rounds interleaved rounds of $state_runs probe runs, on the"
echo "  file system of $tmp ($state_fs); the overhead rows above are for jobs without a state file."
echo "the job's end: fsync and fdatasync calls of a job \"0 0 0\" (its start and end alone), those"
echo "  each probe run adds (from a job \"0 1 0\"), and the wall time of a job \"0 0 0\", median of"
echo "  $rounds; none = no state file, state = a state file, journal = a state file and a journal;"
echo "  BENCH_BEFORE=BINARY adds the same figures of an earlier build."
echo "journal writes: median extra per probe run of a resumable job with a journal over the same"
echo "  job with its state file alone, $rounds interleaved rounds of $state_runs probe runs, same file system."
