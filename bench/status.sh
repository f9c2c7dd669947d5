#!/usr/bin/env bash
# Benchmark for ostrel_ooniprobe_status over a fleet of job directories, run by hand: prints
# one table of figures from one run, each beside its goal. It never fails on a figure; it
# fails only when it cannot measure (build error, a template job that does not get where it
# should, a status that prints fewer rows than directories or dies by a signal).
#
#   bench/status.sh                  builds ostrel_ooniprobe and ostrel_ooniprobe_status
#                                    (static release) into build/bench-release, then measures
#   bench/status.sh STATUS           measures the status binary STATUS as it is; the job
#                                    program that makes the templates is the ostrel_ooniprobe
#                                    beside it, or is built as above
#   bench/status.sh STATUS PROGRAM   both given, nothing built
#
# With --prometheus, its time beside the status's without, the file's size, and, where
# node_exporter (Debian's prometheus-node-exporter) and curl are installed, how long
# node_exporter's textfile collector takes over the file, from a node_exporter started here
# on a loopback port that the system picks.
#
# Progress goes to stderr, the table to stdout.
# BENCH_DIRS=N    directories in the fleet (default 10000, from 2 to 99999); the memory
#                 fleets have min(N, 1000)
# BENCH_ROUNDS=N  interleaved timing rounds (default 7)
#
# The fleet lies under one temporary directory (TMPDIR, else /tmp), removed at the end: a
# few template directories made by really running the program with the stand-in probe
# (done, done with a long journal, killed in a pause, killed in a run, new, without a state
# file), copied in turn, and one job really running (its lock held) in the middle.
# Two to four minutes on a 2-core machine: the long template job (15 to 40 s), the layout,
# the rounds, a run on a terminal under strace. Removing the fleet after the table takes
# minutes more on a disk mounted with discard (TMPDIR=/dev/shm puts it on a tmpfs).
set -eu
# EPOCHREALTIME prints the locale's decimal point; the parsing below expects a dot.
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)

dirs=${BENCH_DIRS:-10000}
rounds=${BENCH_ROUNDS:-7}
long_cycles=125 # a job of 125 cycles: its journal is 100 times one of 1 cycle

say() { printf '%s\n' "$*" >&2; }
die() { say "bench: $*"; exit 1; }

case $dirs in '' | *[!0-9]*) die "BENCH_DIRS must be a number: $dirs" ;; esac
case $rounds in '' | *[!0-9]*) die "BENCH_ROUNDS must be a number: $rounds" ;; esac
# Five digits a name: the fleet's copies are renamed by their first four characters. Two at
# least, so that a row can come before the last directory.
((dirs >= 2 && dirs <= 99999)) || die "BENCH_DIRS must be from 2 to 99999: $dirs"
((rounds >= 1)) || die "BENCH_ROUNDS must be 1 or more"
mem_dirs=$((dirs < 1000 ? dirs : 1000))

# 1234567 -> 1,234,567 (the C locale has no grouping for printf's ' flag).
group_digits() { printf '%s' "$1" | sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/' -e 'ta'; }
absolute() { printf '%s/%s\n' "$(cd "$(dirname "$1")" && pwd)" "$(basename "$1")"; }

# --- The binaries ------------------------------------------------------------
build_dir=$repo/build/bench-release
build() { # TARGET...
    say "building $* (static release) in $build_dir ..."
    local log
    log=$(mktemp)
    if ! { cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DOSTREL_STATIC=ON \
               -DOSTREL_TESTS=OFF &&
           cmake --build "$build_dir" --target "$@" -j 2; } >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        die "build failed"
    fi
    rm -f "$log"
}
if [ $# -ge 1 ]; then
    status=$(absolute "$1")
    [ -x "$status" ] || die "$1: not an executable file"
    if [ $# -ge 2 ]; then
        program=$(absolute "$2")
        [ -x "$program" ] || die "$2: not an executable file"
    elif [ -x "$(dirname "$status")/ostrel_ooniprobe" ]; then
        program=$(dirname "$status")/ostrel_ooniprobe
    else
        build ostrel_ooniprobe
        program=$build_dir/ostrel_ooniprobe
    fi
else
    grep -q 'add_executable(ostrel_ooniprobe_status' "$repo/CMakeLists.txt" ||
        die "this tree builds no ostrel_ooniprobe_status: give a status binary (bench/status.sh STATUS)"
    build ostrel_ooniprobe ostrel_ooniprobe_status
    status=$build_dir/ostrel_ooniprobe_status
    program=$build_dir/ostrel_ooniprobe
fi

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-status-bench.XXXXXX")
# The templates' jobs write their state durably at every step: on a tmpfs that costs
# nothing, which makes the long template seconds instead of tens of seconds.
if [ -d /dev/shm ] && [ -w /dev/shm ] && tpl=$(mktemp -d /dev/shm/ostrel-status-tpl.XXXXXX 2>/dev/null); then
    :
else
    tpl=$tmp/templates
    mkdir "$tpl"
fi
fleet=$tmp/fleet
bg_pids=() # jobs that run until the end
job_pid=   # a template job that is killed once it is where it should be
exporter_pid= # node_exporter, while it reads the metrics
cleanup() {
    # Only the jobs and the server this script started, by their ids, before their
    # directories go.
    local pid
    for pid in $exporter_pid $job_pid ${bg_pids[@]+"${bg_pids[@]}"}; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    cd /
    [ -d "$tmp/fleet" ] && say "removing $tmp ..."
    rm -rf "$tmp" "$tpl"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- The templates -----------------------------------------------------------
state_of() { cat "$tpl/$1/ostrel_ooniprobe_state" 2>/dev/null || true; }
check_done() { # NAME
    [ "$(cat "$tpl/$1/progress" 2>/dev/null)" = "1.0" ] || die "template job $1 did not finish"
}
wait_for() { # WHAT SECONDS CONDITION...
    local what=$1 tenths=$(($2 * 10))
    shift 2
    while ! "$@"; do
        ((tenths-- > 0)) || die "template job: $what was never seen"
        sleep 0.1
    done
}
start_job() { # NAME [ENV=VALUE...]: runs the program in the template in the background
    local name=$1
    shift
    (cd "$tpl/$name" && exec env "$@" "$program") >/dev/null 2>&1 &
    job_pid=$!
}

say "templates in $tpl: the long job ($long_cycles cycles) in the background ..."
"$repo/tools/lay_out_job.sh" --state "$tpl/long" "2 $long_cycles 0"
start_job long
long_pid=$job_pid job_pid=
bg_pids+=("$long_pid")

# A whole resumable job of one cycle, with its journal.
"$repo/tools/lay_out_job.sh" --state "$tpl/done" "2 1 0"
(cd "$tpl/done" && exec "$program") >/dev/null 2>&1 || die "template job done failed"
check_done "done"

# A whole job without a state file: each start is a new job; the journal tells it.
"$repo/tools/lay_out_job.sh" "$tpl/nostate" "2 1 0"
: >"$tpl/nostate/ostrel_ooniprobe_journal"
(cd "$tpl/nostate" && exec "$program") >/dev/null 2>&1 || die "template job nostate failed"
check_done nostate

# Laid out, never started.
"$repo/tools/lay_out_job.sh" --state "$tpl/new" "2 3 1"

# Killed by SIGKILL in a pause: the state names the pause, the lock is free.
"$repo/tools/lay_out_job.sh" --state "$tpl/paused" "2 3 1"
start_job paused
in_pause() { state_of paused | grep -q '^pause due '; }
wait_for "the pause of job paused" 20 in_pause
kill -KILL "$job_pid"
wait "$job_pid" 2>/dev/null || true
job_pid=

# Killed by SIGKILL in a run of its second group: the state names the run under way; the
# run, left going, ends by itself a moment later.
"$repo/tools/lay_out_job.sh" --state "$tpl/midrun" "2 3 1"
start_job midrun STANDIN_SLEEP=2 STANDIN_SLOW=circumvention
in_run() {
    grep -q $'\trun-begin\t0\tcircumvention\t' "$tpl/midrun/ostrel_ooniprobe_journal" &&
        state_of midrun | grep -q '^run since '
}
wait_for "the run of job midrun" 20 in_run
kill -KILL "$job_pid"
wait "$job_pid" 2>/dev/null || true
job_pid=
run_over() { [ ! -e "$tpl/midrun/standin.running" ]; }
wait_for "the end of the run left going in job midrun" 10 run_over

say "waiting for the long template job ..."
wait "$long_pid" || die "template job long failed"
bg_pids=()
check_done long
for t in "done" long nostate paused midrun; do
    [ -s "$tpl/$t/ostrel_ooniprobe_journal" ] || die "template job $t has no journal"
done
# The stand-in probe's own log is no file of a job: 10,000 of them would only slow the copies.
rm -f "$tpl"/*/runs.log "$tpl"/*/standin.*
short_bytes=$(stat -c %s "$tpl/done/ostrel_ooniprobe_journal")
long_bytes=$(stat -c %s "$tpl/long/ostrel_ooniprobe_journal")
long_times=$(awk -v l="$long_bytes" -v s="$short_bytes" 'BEGIN { printf "%.0f", l / s }')

# --- The fleets --------------------------------------------------------------
# A block of 100 copies is made once with cp and packed with tar; each hundred of the fleet
# is then one tar that unpacks it under new names: a few hundred processes in all,
# not one per directory.
replicate() { # DEST COUNT TEMPLATE... (directory i is a copy of template i mod their number)
    local dest=$1 count=$2
    shift 2
    local pattern=("$@") stage=$tmp/stage i b blocks block=100
    rm -rf "$stage"
    mkdir -p "$stage" "$dest"
    for ((i = 0; i < block; i++)); do
        cp -a "$tpl/${pattern[i % ${#pattern[@]}]}" "$stage/$(printf 'j%05d' "$i")"
    done
    (cd "$stage" && tar -cf "$tmp/block.tar" j*)
    blocks=$(((count + block - 1) / block))
    for ((b = 0; b < blocks; b++)); do
        tar -C "$dest" -xf "$tmp/block.tar" --transform "s,^j000,j$(printf '%03d' "$b"),"
    done
    for ((i = count; i < blocks * block; i++)); do
        rm -rf "${dest:?}/$(printf 'j%05d' "$i")"
    done
    rm -rf "$stage" "$tmp/block.tar"
}
names_of() { seq -f 'j%05g' 0 $(($1 - 1)); } # COUNT

# 20 in turn: 7 done, 2 with long journals, 3 killed in a pause, 2 killed in a run, 3 new,
# 3 without a state file.
mix=("done" paused new "done" nostate long "done" midrun paused "done" new nostate "done" long paused "done"
    midrun new "done" nostate)
say "laying out $dirs job directories in $fleet ..."
t0=$EPOCHREALTIME
replicate "$fleet" "$dirs" "${mix[@]}"
t1=$EPOCHREALTIME
layout_ms=$(((${t1/./} - ${t0/./}) / 1000))
mapfile -t names < <(names_of "$dirs")
last=${names[$((dirs - 1))]}

# One job really running, in a pause of an hour, its lock held: the middle directory.
live=${names[$((dirs / 2))]}
rm -rf "${fleet:?}/$live"
"$repo/tools/lay_out_job.sh" --state "$fleet/$live" "1 1 3600"
(cd "$fleet/$live" && exec "$program") >/dev/null 2>&1 &
bg_pids+=("$!")
live_paused() { grep -q '^pause due ' "$fleet/$live/ostrel_ooniprobe_state" 2>/dev/null; }
for ((i = 0; i < 200; i++)); do live_paused && break; sleep 0.1; done
live_paused || die "the running job in $fleet/$live never reached its pause"
say "laid out in $layout_ms ms ($(du -sh "$fleet" | cut -f1)); $live holds a running job"

say "laying out the memory fleets: $mem_dirs directories of short journals, $mem_dirs of long ones ..."
replicate "$tmp/short" "$mem_dirs" "done"
replicate "$tmp/long" "$mem_dirs" long
mapfile -t mem_names < <(names_of "$mem_dirs")

# --- Is the status whole? ----------------------------------------------------
cd "$fleet"
rows_check() { # OUTPUT_FILE WHAT: fails unless the status wrote a line for each directory
    local lines
    lines=$(wc -l <"$1")
    ((lines >= dirs)) || die "the status $2 printed $lines lines for $dirs directories:
$(head -n 5 "$1")"
}
run_checked() { # OUTPUT_FILE WHAT [OPTION]: the untimed first run, which also warms the cache
    local out=$1 what=$2 rc=0
    shift 2
    "$status" "$@" "${names[@]}" >"$out" 2>"$out.err" || rc=$?
    ((rc < 126)) || die "the status $what ended with status $rc:
$(head -n 5 "$out.err")"
    rows_check "$out" "$what"
    say "status $what: exit status $rc, $(wc -l <"$out") lines out, $(wc -l <"$out.err") on stderr"
}
run_checked "$tmp/rows.txt" "(rows)"
run_checked "$tmp/rows.json" "--json" --json
textfile=$tmp/textfile
mkdir "$textfile"
metrics=$textfile/ostrel.prom
run_checked "$tmp/rows.prom.txt" "--prometheus" --prometheus "$metrics"
[ -s "$metrics" ] || die "the status --prometheus wrote no $metrics"
say "status totals: $(tail -n 1 "$tmp/rows.txt")"
head -c 1 "$tmp/rows.json" | grep -q '{' || die "the status --json does not print JSON: $(head -n 1 "$tmp/rows.json")"

# --- 1. Time, beside cat -----------------------------------------------------
cat_args=()
for n in "${names[@]}"; do cat_args+=("$n/progress" "$n/ostrel_ooniprobe_state"); done
cat "${cat_args[@]}" >/dev/null 2>&1 || true # warm, as the status's runs were

timed() { # sets took_us; the command's exit status is not looked at (cat misses files)
    local t0 t1
    t0=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    t1=$EPOCHREALTIME
    took_us=$((${t1/./} - ${t0/./}))
}
run_cat() { timed cat "${cat_args[@]}"; cat_us=$took_us; }
run_rows() { timed "$status" "${names[@]}"; rows_us=$took_us; }
run_json() { timed "$status" --json "${names[@]}"; json_us=$took_us; }
run_prom() { timed "$status" --prometheus "$metrics" "${names[@]}"; prom_us=$took_us; }
runners=(run_cat run_rows run_json run_prom)

say "time: $rounds rounds over $dirs directories, cat, status, status --json and status --prometheus interleaved"
: >"$tmp/rounds"
ms_of() { awk -v u="$1" 'BEGIN { print u / 1000 }'; }
for ((r = 1; r <= rounds; r++)); do
    # Each goes first in turn, so that a drift in the machine's load favours none.
    for ((k = 0; k < ${#runners[@]}; k++)); do
        "${runners[(r + k) % ${#runners[@]}]}"
    done
    ((cat_us > 0)) || die "cat took no measurable time"
    printf '%s %s %s %s\n' "$cat_us" "$rows_us" "$json_us" "$prom_us" >>"$tmp/rounds"
    say "$(printf '  round %d: cat %6.1f ms | status %6.1f ms | --json %6.1f ms | --prometheus %6.1f ms' \
        "$r" "$(ms_of "$cat_us")" "$(ms_of "$rows_us")" "$(ms_of "$json_us")" "$(ms_of "$prom_us")")"
done
median() { # numbers on stdin, one a line -> "median min max"
    sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)], v[1], v[NR] }'
}
median_ms() { # COLUMN
    awk -v c="$1" '{ printf "%.1f\n", $c / 1000 }' "$tmp/rounds" | median | cut -d' ' -f1
}
# The median of the ratios of runs made side by side; the lowest and highest beside it.
median_ratio() { # NUMERATOR_COLUMN
    awk -v n="$1" '{ printf "%.2f\n", $n / $1 }' "$tmp/rounds" | median
}
cat_ms=$(median_ms 1)
rows_ms=$(median_ms 2)
json_ms=$(median_ms 3)
prom_ms=$(median_ms 4)
read -r rows_ratio rows_min rows_max <<<"$(median_ratio 2)"
read -r json_ratio json_min json_max <<<"$(median_ratio 3)"
# --prometheus beside the status without it, round by round.
read -r prom_ratio prom_min prom_max <<<"$(awk '{ printf "%.2f\n", $4 / $2 }' "$tmp/rounds" | median)"
metrics_bytes=$(stat -c %s "$metrics")
metrics_series=$(grep -c -v '^#' "$metrics")

# --- The metrics in node_exporter ---------------------------------------------
# node_exporter's own figure for its textfile collector over the file, scrape by scrape.
exporter=$(command -v prometheus-node-exporter || command -v node_exporter || true)
collector_ms=
if [ -n "$exporter" ] && command -v curl >/dev/null 2>&1; then
    say "node_exporter: $rounds scrapes of its textfile collector over the $(group_digits "$metrics_bytes")-byte file ..."
    "$exporter" --web.listen-address=127.0.0.1:0 --collector.disable-defaults --collector.textfile \
        --collector.textfile.directory="$textfile" >"$tmp/node_exporter.log" 2>&1 &
    exporter_pid=$!
    exporter_port=
    for ((i = 0; i < 100; i++)); do
        exporter_port=$(sed -n 's/.*msg="Listening on" address=127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/node_exporter.log")
        [ -z "$exporter_port" ] || break
        sleep 0.1
    done
    [ -n "$exporter_port" ] || die "node_exporter did not start: $(tail -n 3 "$tmp/node_exporter.log")"
    : >"$tmp/scrapes"
    for ((r = 0; r <= rounds; r++)); do # one more: the first warms the cache
        curl -fsS --max-time 60 "http://127.0.0.1:$exporter_port/metrics" >"$tmp/scrape" ||
            die "node_exporter did not answer"
        ((r == 0)) && continue
        awk '$1 == "node_scrape_collector_duration_seconds{collector=\"textfile\"}" { printf "%.1f\n", $2 * 1000 }' \
            "$tmp/scrape" >>"$tmp/scrapes"
    done
    grep -qx 'node_textfile_scrape_error 0' "$tmp/scrape" || die "node_exporter could not read the file"
    served=$(grep -c '^ostrel_ooniprobe_' "$tmp/scrape" || true)
    ((served == metrics_series)) || die "node_exporter served $served of the file's $metrics_series series"
    kill -TERM "$exporter_pid"
    wait "$exporter_pid" 2>/dev/null || true
    exporter_pid=
    read -r collector_ms collector_min collector_max <<<"$(median <"$tmp/scrapes")"
else
    say "node_exporter or curl is not installed: the textfile collector's time skipped"
fi
per_dir_us=$(awk -v m="$rows_ms" -v n="$dirs" 'BEGIN { printf "%.1f", m * 1000 / n }')

# --- 2. The journals' length --------------------------------------------------
# The same count of directories with journals 100 times longer, interleaved: what the
# journal's length costs in time, beside what it costs in memory below.
say "journals' length: $rounds rounds over $mem_dirs directories of short journals and of long ones"
run_short() { cd "$tmp/short"; timed "$status" "${mem_names[@]}"; short_us=$took_us; }
run_long() { cd "$tmp/long"; timed "$status" "${mem_names[@]}"; long_us=$took_us; }
run_short
run_long # warm
: >"$tmp/length_rounds"
for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then run_short; run_long; else run_long; run_short; fi
    ((short_us > 0)) || die "the status took no measurable time"
    printf '%s %s\n' "$short_us" "$long_us" >>"$tmp/length_rounds"
done
cd "$fleet"
short_ms=$(awk '{ printf "%.1f\n", $1 / 1000 }' "$tmp/length_rounds" | median | cut -d' ' -f1)
long_ms=$(awk '{ printf "%.1f\n", $2 / 1000 }' "$tmp/length_rounds" | median | cut -d' ' -f1)
read -r length_ratio length_min length_max <<<"$(awk '{ printf "%.2f\n", $2 / $1 }' "$tmp/length_rounds" | median)"

# --- 3. Memory ---------------------------------------------------------------
# The peak resident size of the status alone, from the kernel's accounting of a waited-for
# child: GNU time if it is there, else Python's getrusage.
if /usr/bin/time -f %M -o /dev/null true 2>/dev/null; then
    rss_tool="GNU time"
    max_rss_kb() { # DIR NAMES... (run in DIR)
        local dir=$1
        shift
        (cd "$dir" && /usr/bin/time -f %M -o "$tmp/rss" "$status" "$@") >/dev/null 2>&1 || true
        tail -n 1 "$tmp/rss"
    }
elif command -v python3 >/dev/null 2>&1; then
    rss_tool="getrusage (python3)"
    max_rss_kb() {
        local dir=$1
        shift
        (cd "$dir" && exec python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$status" "$@")
    }
else
    rss_tool=
fi
if [ -n "$rss_tool" ]; then
    say "memory: peak resident size ($rss_tool), $mem_dirs directories of short journals and of long ones"
    max_rss_kb "$tmp/short" "${mem_names[@]}" >/dev/null # warm
    max_rss_kb "$tmp/long" "${mem_names[@]}" >/dev/null
    : >"$tmp/rss_rounds"
    for ((r = 1; r <= 3; r++)); do
        s=$(max_rss_kb "$tmp/short" "${mem_names[@]}")
        l=$(max_rss_kb "$tmp/long" "${mem_names[@]}")
        case $s$l in '' | *[!0-9]*) die "no peak resident size measured (got \"$s\" and \"$l\")" ;; esac
        printf '%s %s\n' "$s" "$l" >>"$tmp/rss_rounds"
    done
    rss_short=$(cut -d' ' -f1 "$tmp/rss_rounds" | median | cut -d' ' -f1)
    rss_long=$(cut -d' ' -f2 "$tmp/rss_rounds" | median | cut -d' ' -f1)
    rss_fleet=$(max_rss_kb "$fleet" "${names[@]}")
    rss_prom=$(max_rss_kb "$fleet" --prometheus "$metrics" "${names[@]}")
    rss_growth=$((rss_long - rss_short))
else
    say "neither GNU time nor python3 is installed: memory skipped (apt-get install time)"
fi

# --- 4. The first row on a terminal, and the system calls --------------------
# The status on a pseudo-terminal made by script(1), under strace: -y names each file
# descriptor's file, so an openat relative to a directory's descriptor is seen for what it
# opens, and a write to standard output is seen to reach the terminal.
pty=
if command -v strace >/dev/null 2>&1 && command -v script >/dev/null 2>&1; then
    say "terminal: the status on a pseudo-terminal under strace ..."
    printf '%s\n' "${names[@]}" >"$tmp/names"
    # With a seccomp filter only the traced calls stop the status, which keeps its pace.
    seccomp=
    strace -f --seccomp-bpf -qq -e trace=openat -o /dev/null true 2>/dev/null && seccomp=--seccomp-bpf
    cat >"$tmp/on_pty.sh" <<EOF
mapfile -t names <"$tmp/names"
exec strace -f $seccomp -qq -y -s 200 -e trace=open,openat,write,writev -e signal=none \\
    -o "$tmp/pty.trace" "$status" "\${names[@]}"
EOF
    script -qfec "bash $tmp/on_pty.sh" /dev/null </dev/null >"$tmp/pty.out" 2>&1 || true
    [ -s "$tmp/pty.trace" ] ||
        die "strace under script(1) left no trace (no ptrace here? uninstall strace to skip):
$(head -n 5 "$tmp/pty.out")"
    # A row is a write to standard output that names a directory of the fleet.
    row_write='^[0-9]+ +writev?\(1<[^>]*>, .*j[0-9]{5}'
    first_row=$(grep -n -E "$row_write" "$tmp/pty.trace" | head -n 1 | cut -d: -f1)
    to_tty=$(grep -m 1 -E "$row_write" "$tmp/pty.trace" | sed 's/^[0-9]* *writev*(1<\([^>]*\)>.*/\1/')
    # The directory is in the path (openat(AT_FDCWD, "j00042/progress")) or, with -y, in
    # the name of the descriptor it is opened from (openat(3</.../j00042>, "progress")).
    first_last=$(grep -n -E "^[0-9]+ +open(at)?\(.*[/\"]${last}[/\">]" "$tmp/pty.trace" | head -n 1 | cut -d: -f1)
    if [ -z "$first_row" ]; then
        pty="no row written"
        pty_verdict=MISSED
    elif [ -z "$first_last" ]; then
        die "the trace shows no openat of the last directory $last"
    else
        # The directories opened before the first row: 1 for a status that shows each row
        # as soon as its directory is read.
        opened_before=$(head -n $((first_row - 1)) "$tmp/pty.trace" |
            grep -E '^[0-9]+ +open(at)?\(' | grep -o -E '[/"]j[0-9]{5}' | tr -d '/"' | sort -u | wc -l)
        if ((first_row < first_last)); then
            pty="yes, after $opened_before dir(s)"
            pty_verdict=met
        else
            pty="no, after $opened_before dir(s)"
            pty_verdict=MISSED
        fi
    fi
    case $to_tty in /dev/pts/* | '') ;; *) die "the status's standard output was $to_tty, not the terminal" ;; esac

    # A count a directory: the first thousand of the fleet hold its mix of templates.
    say "system calls: strace -c over $mem_dirs directories ..."
    strace -f -qq -c -o "$tmp/calls" "$status" "${names[@]:0:mem_dirs}" >/dev/null 2>&1 || true
    # Rows: % time, seconds, usecs/call, calls, [errors], name; the total's name is "total".
    calls_total=$(awk '$NF == "total" { print $4 }' "$tmp/calls")
    [ -n "$calls_total" ] || die "strace -c printed no total"
    calls_per_dir=$(awk -v c="$calls_total" -v n="$mem_dirs" 'BEGIN { printf "%.1f", c / n }')
    calls_top=$(awk -v n="$mem_dirs" '$1 ~ /^[0-9.]+$/ && $NF != "total" { printf "%s %.1f\n", $NF, $4 / n }' \
        "$tmp/calls" | sort -k2,2 -n -r | head -n 6 | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2 }')
    calls_errors=$(awk -v n="$mem_dirs" '$NF == "total" && NF == 6 { printf "%.1f", $5 / n }' "$tmp/calls")
else
    say "strace or script(1) is not installed: the terminal check and the system calls skipped"
fi
cd /

# --- The table ---------------------------------------------------------------
verdict() { awk "BEGIN { exit !($1) }" && echo met || echo MISSED; }
row() { printf '%-54s %-30s %-12s %s\n' "$@"; }
D=$(group_digits "$dirs")
M=$(group_digits "$mem_dirs")

echo
echo "ostrel_ooniprobe_status benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
echo "status: $status"
echo "load average before the run: $load_before"
echo "fleet: $D job directories on $(stat -f -c %T "$tmp") ($tmp), laid out in $layout_ms ms"
echo
row "figure" "result" "goal" "verdict"
row "cat progress and state of $D dirs" "$cat_ms ms" "-" "-"
row "status over $D dirs" "$rows_ms ms ($per_dir_us us a dir)" "-" "-"
row "status --json over $D dirs" "$json_ms ms" "-" "-"
row "status / cat, wall" "$rows_ratio ($rows_min..$rows_max)" "<= 3" "$(verdict "$rows_ratio <= 3")"
row "status --json / cat, wall" "$json_ratio ($json_min..$json_max)" "<= 3" "$(verdict "$json_ratio <= 3")"
row "status --prometheus over $D dirs" "$prom_ms ms" "-" "-"
row "status --prometheus / status, wall" "$prom_ratio ($prom_min..$prom_max)" "<= 1.5" "$(verdict "$prom_ratio <= 1.5")"
row "  the file: size, series" "$(group_digits "$metrics_bytes") B, $(group_digits "$metrics_series")" "-" "-"
if [ -n "$collector_ms" ]; then
    row "  node_exporter's textfile collector over it" "$collector_ms ms ($collector_min..$collector_max)" "-" "-"
else
    row "  node_exporter's textfile collector over it" "n/a (no node_exporter or curl)" "-" "-"
fi
row "status, $M dirs, journals x$long_times / x1, wall" "$length_ratio ($length_min..$length_max)" "-" "-"
row "  over journals of $(group_digits "$short_bytes") B, of $(group_digits "$long_bytes") B" "$short_ms ms, $long_ms ms" "-" "-"
if [ -n "$rss_tool" ]; then
    row "peak RSS, $M dirs, journals of $(group_digits "$short_bytes") B" "$rss_short kB" "-" "-"
    row "peak RSS, $M dirs, journals of $(group_digits "$long_bytes") B (x$long_times)" \
        "$rss_long kB ($(printf '%+d' "$rss_growth") kB)" "<= +64 kB" "$(verdict "$rss_growth <= 64")"
    row "peak RSS, the $D-dir fleet" "$rss_fleet kB" "-" "-"
    row "peak RSS, the $D-dir fleet, --prometheus" "$rss_prom kB" "-" "-"
else
    row "peak RSS" "n/a (no GNU time, no python3)" "<= +64 kB" "-"
fi
if [ -n "$pty" ]; then
    row "first row on a terminal before the last dir is opened" "$pty" "yes" "$pty_verdict"
    row "system calls a dir (strace -c)" "$calls_per_dir (${calls_errors:-0} failed)" "-" "-"
else
    row "first row on a terminal before the last dir is opened" "n/a (no strace or script)" "yes" "-"
fi
echo
echo "time: median of $rounds interleaved rounds (lowest..highest ratio in brackets), warm cache, output"
echo "  to /dev/null; cat is one cat of progress and ostrel_ooniprobe_state of every directory;"
echo "  --prometheus writes its file in a directory of its own, beside the fleet."
if [ -n "$collector_ms" ]; then
    echo "textfile collector: node_scrape_collector_duration_seconds{collector=\"textfile\"}, median"
    echo "  (lowest..highest) of $rounds scrapes of a node_exporter whose only collector it is."
fi
echo "fleet: 20 in turn: 7 whole jobs of 1 cycle with journals, 2 of $long_cycles cycles (journals of"
echo "  $(group_digits "$long_bytes") B), 3 killed in a pause, 2 killed in a run, 3 new, 3 without a state file;"
echo "  $live holds a job really running, its lock held."
echo "journals' length: median ratio of $rounds interleaved rounds over $M whole jobs of 1 cycle"
echo "  and over $M of $long_cycles cycles, each of one start."
if [ -n "$rss_tool" ]; then
    echo "memory: median peak resident size of 3 runs each ($rss_tool), whole jobs of 1 cycle vs"
    echo "  the same of $long_cycles cycles; the last figure over the timed fleet."
fi
if [ -n "$pty" ]; then
    echo "terminal: script(1) and strace -f -y -e trace=open,openat,write,writev; the first write to"
    echo "  standard output naming a directory vs the first open of anything in $last."
    echo "system calls a dir, over the fleet's first $M, the most frequent: $calls_top."
fi
