# Shared by the engine tests (engine_slurm.sh, engine_container.sh): sourced, not run.
# Each test starts its engine's daemons privately, runs jobs of the stand-in probe through
# the deploy/ templates and checks the jobs' files, not only what the engine records.

top=$(cd "$(dirname "$0")/.." && pwd)
failures=0

say() { printf '%s\n' "$*"; }
die() {
    printf '%s: %s\n' "$name" "$*" >&2
    exit 1
}
pass() { say "  ok: $*"; }
fail() {
    say "  FAILED: $*"
    failures=$((failures + 1))
}
# check DESCRIPTION COMMAND...: one verdict line.
check() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

need_root() {
    [ "$(id -u)" = 0 ] || die "must run as root, to install $1 and start its daemons (running as $(id -un))"
}

install_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        say "installing ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q >/dev/null || die "apt-get update failed"
        # The packages' own scripts must not start the machine's daemons: the test starts
        # its own. A policy that forbids it is put in place for the install if there is none.
        local policy=/usr/sbin/policy-rc.d placed=no
        if [ ! -e "$policy" ]; then
            printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && placed=yes
        fi
        local status=0
        apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null || status=$?
        if [ "$placed" = yes ]; then rm -f "$policy"; fi
        [ "$status" = 0 ] || die "cannot install ${missing[*]}"
    fi
}

# wait_for SECONDS DESCRIPTION COMMAND...: polls every 0.2 s; false at the deadline.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    while ! "$@"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            say "  (waited ${seconds} s for $what)"
            return 1
        fi
        sleep 0.2
    done
}

lines() { # FILE -> its number of lines, 0 when absent
    if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi
}
has_lines() { [ "$(lines "$1")" -ge "$2" ]; }
holds() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }
file_has() { [ -f "$1" ] && grep -q -- "$2" "$1"; }
absent() { [ ! -e "$1" ]; }

# The ids of the processes whose working directory is DIR (a run of a job started there).
processes_in() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/cwd" 2>/dev/null)" = "$1" ] && printf '%s ' "${p#/proc/}"
    done
    return 0
}
nothing_left_in() { [ -z "$(processes_in "$1")" ]; }

# The job's records of a completed job: progress 1.0, the result, the report, and each
# group of each cycle run once, none beside another.
job_completed() { # DIR RUNS
    holds "$1/progress" 1.0 && holds "$1/result_0.dat" 0 &&
        file_has "$1/ostrel_ooniprobe_out0" '^1.00;x86_64-pc-linux-gnu$' &&
        [ "$(lines "$1/runs.log")" -eq "$2" ] && ! grep -q overlapping "$1/runs.log"
}
# A job stopped before its end: no result, no report, progress not 1.0.
job_stopped() { # DIR
    absent "$1/result_0.dat" && absent "$1/ostrel_ooniprobe_out0" && ! holds "$1/progress" 1.0
}
# Every file under DIR, but the batch system's logs: names, sizes, times and contents.
snapshot() {
    (cd "$1" && find . -type f ! -name 'slurm.*' -exec ls -l --time-style=full-iso {} + | sort &&
        find . -type f ! -name 'slurm.*' -exec sha256sum {} + | sort)
}
# The values "progress" was seen to take, one a line, never went down and ended at 1.0
# (a poller may miss a value that the next replaces at once).
never_back() {
    awk 'NR > 1 && $1 + 0 < last + 0 { bad = 1 } { last = $1 } END { exit bad || last != "1.0" }' "$1"
}
# Writes each new value FILE takes to OUT, as often as it can be read, in the background;
# its process id in $poller.
watch_values() { # FILE OUT
    (
        last=
        while :; do
            v=$(cat "$1" 2>/dev/null || true)
            if [ -n "$v" ] && [ "$v" != "$last" ]; then
                echo "$v" >>"$2"
                last=$v
            fi
            sleep 0.05
        done
    ) &
    poller=$!
}

# Ends watch_values and adds the value FILE holds at the end, which a poller on a loaded
# machine may not have read yet.
stop_watching() { # FILE OUT
    if [ -n "$poller" ]; then
        kill "$poller" 2>/dev/null || true
        wait "$poller" 2>/dev/null || true
        poller=
    fi
    local v
    v=$(cat "$1" 2>/dev/null || true)
    if [ -n "$v" ] && [ "$v" != "$(tail -n 1 "$2" 2>/dev/null)" ]; then
        echo "$v" >>"$2"
    fi
}

elapsed_ms() { sed -n 2p "$1/ostrel_ooniprobe_out0" | cut -d';' -f2; }

# Whether this build keeps a state file: a job of no run and no pause, laid out with an
# empty one, must leave it holding the job's state.
build_resumes() { # BINARY
    local trial
    trial=$(mktemp -d)
    rmdir "$trial"
    "$top/tools/lay_out_job.sh" --state "$trial" "0 0 0"
    (cd "$trial" && "$1" >/dev/null 2>&1) || true
    local written=no
    [ -s "$trial/ostrel_ooniprobe_state" ] && written=yes
    rm -rf "$trial"
    [ "$written" = yes ]
}

# kill_by_pid_file FILE NAME: SIGTERM to the daemon whose id FILE holds, if it is still
# that program; SIGKILL if it has not ended 15 s later.
kill_by_pid_file() {
    local file=$1 program=$2 pid
    [ -f "$file" ] || return 0
    pid=$(cat "$file" 2>/dev/null) || return 0
    case $pid in '' | *[!0-9]*) return 0 ;; esac
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$program" ] || return 0
    kill "$pid" 2>/dev/null || return 0
    local i
    for ((i = 0; i < 75; i++)); do
        [ -d "/proc/$pid" ] && [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != Z ] || return 0
        sleep 0.2
    done
    say "$program ($pid) did not end on SIGTERM: SIGKILL"
    kill -KILL "$pid" 2>/dev/null || true
}
