#!/usr/bin/env bash
# The status's metrics through the real monitoring stack. A fleet of real jobs is made with
# the stand-in probe (running, suspended by SIGTSTP, killed in a pause, done twice, refused,
# stale, new, and a directory that does not exist), most under hostile names: a quote, a
# backslash, a line feed, a tab, bytes that are no UTF-8 and the text of such bytes, braces.
# The status writes its metrics into the textfile directory of a node_exporter started here,
# a Prometheus started here scrapes it every second with the shipped rules (the stale alert's
# `for:` shortened in its own copy), and the test asks Prometheus's HTTP API until each job's
# state is the status's own, its counters are its journal's, the stale job's alert fires and
# no other does, while node_exporter serves every series of the file and says of no error.
# Both servers listen on ports of loopback that the system chose, keep their data in a
# temporary directory, and are stopped by process id whatever happens.
#
#   prometheus_test.sh PROGRAM STATUS_PROGRAM
#
# Exits 77 (skipped) when Prometheus, promtool, node_exporter, curl or jq is not installed
# (Debian's prometheus, prometheus-node-exporter, curl, jq); PROMETHEUS=PATH and
# NODE_EXPORTER=PATH name other binaries.
set -eu
# Bytes compared and sorted as bytes, whatever the names hold.
export LC_ALL=C

if [ $# -ne 2 ]; then
    echo "usage: prometheus_test.sh PROGRAM STATUS_PROGRAM" >&2
    exit 2
fi
absolute() { (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")"); }
program=$(absolute "$1")
status_program=$(absolute "$2")
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
rules=$top/deploy/prometheus/ostrel_ooniprobe.rules.yml

prometheus=${PROMETHEUS:-$(command -v prometheus || true)}
node_exporter=${NODE_EXPORTER:-$(command -v prometheus-node-exporter || command -v node_exporter || true)}
for tool in "prometheus:$prometheus" "node_exporter:$node_exporter" "curl:$(command -v curl || true)" \
    "jq:$(command -v jq || true)"; do
    if [ -z "${tool#*:}" ] || [ ! -x "${tool#*:}" ]; then
        echo "SKIP: no ${tool%%:*} (apt-get install prometheus prometheus-node-exporter curl jq)"
        exit 77
    fi
done

# The labels below are written out by hand from the paths: a temporary directory whose own
# path needs no mapping.
base=${TMPDIR:-/tmp}
case $base in *[!A-Za-z0-9/._-]*) base=/tmp ;; esac
work=$(cd "$(mktemp -d "$base/prometheus_test.XXXXXX")" && pwd -P)

pids=()       # every process started here that may still run, stopped at the end
job_pids=()   # the jobs among them, which get SIGTERM and SIGCONT (a suspended one too)
cleanup() {
    local pid
    for pid in ${job_pids[@]+"${job_pids[@]}"}; do
        kill -TERM "$pid" 2>/dev/null || true
        kill -CONT "$pid" 2>/dev/null || true
    done
    for pid in ${pids[@]+"${pids[@]}"}; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in ${job_pids[@]+"${job_pids[@]}"} ${pids[@]+"${pids[@]}"}; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
die() {
    echo "FAIL: $*"
    for log in "$work"/*.log "$work/status.err"; do
        [ -s "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }
    done
    exit 1
}

# Runs CONDITION... every 0.1 s until it holds; false after SECONDS.
wait_until() {
    local tenths=$(($1 * 10))
    shift
    until "$@"; do
        tenths=$((tenths - 1))
        [ "$tenths" -gt 0 ] || return 1
        sleep 0.1
    done
}

jobs=$work/jobs
mkdir "$jobs" "$work/textfile"
cd "$jobs"
tab=$(printf '\t')
journal_has() { grep -q "$2" "$1/ostrel_ooniprobe_journal" 2>/dev/null; }
state_has() { grep -q "$2" "$1/ostrel_ooniprobe_state" 2>/dev/null; }

# Starts the job in DIR in the background with the stand-in's settings NAME=VALUE...
# Each job in a session of its own: a job that has stopped itself sits in no process group
# that the ends of this script's other processes could orphan, for the kernel hangs up
# (SIGHUP) on the stopped members of an orphaned group. The background subshell leads no
# group, so setsid runs the job in place and $! is the job's pid.
start_job() {
    local dir=$1
    shift
    (cd "$dir" && exec setsid env "$@" "$program") 2>"$dir.err" &
    last_pid=$!
}
# Stops the job started last with SIGNAL and waits for its end.
stop_job() {
    kill "-$1" "$last_pid"
    wait "$last_pid" 2>/dev/null || true
}

# The fleet: each directory's name, and its canonical path's label as the manual page maps
# it (a backslash doubled, every other byte that is no UTF-8, and each control character,
# as \xNN), both written out here.
running=running
suspended=$'sus"pended\\'
killed=$'killed\nline'
done_bytes=$'done\xff\xfe'
done_text='done\xff\xfe'
refused='refusé {x="1"}'
stale=$'stale\tjob'
new=new
missing=missing
names=("$running" "$suspended" "$killed" "$done_bytes" "$done_text" "$refused" "$stale" "$new"
    "$missing")
labels=(running 'sus"pended\\' 'killed\x0aline' 'done\xff\xfe' 'done\\xff\\xfe' 'refusé {x="1"}'
    'stale\x09job' new missing)

for name in "${names[@]}"; do
    [ "$name" = "$missing" ] || "$top/tools/lay_out_job.sh" --state "$name" "1 1 600"
done
printf '0 1 0\n' >"$done_bytes/ostrel_ooniprobe_in0"
printf '0 1 0\n' >"$done_text/ostrel_ooniprobe_in0"

# Done, one run failing in one of them.
(cd "$done_bytes" && STANDIN_FAIL=circumvention:3 "$program") 2>/dev/null || die "job $done_bytes failed"
(cd "$done_text" && "$program") 2>/dev/null || die "job $done_text failed"

# Killed outright in its pause: nothing holds it, a start would resume it.
start_job "$killed"
wait_until 30 state_has "$killed" '^pause due ' || die "job $killed never reached its pause"
stop_job KILL

# Stopped twice in its pause, then its settings changed: a start would refuse it.
paused_times() { [ "$(grep -c "${tab}pauses-begin${tab}" "$refused/ostrel_ooniprobe_journal")" -ge "$1" ]; }
for start in 1 2; do
    start_job "$refused"
    wait_until 30 paused_times "$start" || die "job $refused never paused in its start $start"
    wait_until 30 state_has "$refused" '^pause due ' || die "job $refused never recorded its pause"
    stop_job TERM
    [ "$(grep -c "${tab}stopped${tab}" "$refused/ostrel_ooniprobe_journal")" -eq "$start" ] ||
        die "job $refused was not stopped by its start $start"
done
printf '2 1 600\n' >"$refused/ostrel_ooniprobe_in0"

# Running, in its first run; the run lasts longer than the test.
start_job "$running" STANDIN_SLEEP=300 STANDIN_SLOW=im
job_pids+=("$last_pid")
wait_until 30 state_has "$running" '^run since ' || die "job $running never began its run"

# Suspended by SIGTSTP in its first run, as its journal says.
start_job "$suspended" STANDIN_SLEEP=300 STANDIN_SLOW=im
job_pids+=("$last_pid")
wait_until 30 state_has "$suspended" '^run since ' || die "job $suspended never began its run"
kill -TSTP "$last_pid"
wait_until 30 journal_has "$suspended" "${tab}suspended${tab}" || die "job $suspended never suspended"

# Stale: its start holds the lock in a pause whose due time its state puts two minutes ago,
# on the wall clock and on the monotonic clock beside it, replaced as a start replaces it.
start_job "$stale"
job_pids+=("$last_pid")
wait_until 30 state_has "$stale" '^pause due ' || die "job $stale never reached its pause"
due=$(($(date +%s%3N) - 120000))
read -r _ _ wall monotonic <<<"$(grep '^pause due ' "$stale/ostrel_ooniprobe_state")"
sed "s/^pause due .*/pause due $due $((monotonic - (wall - due)))/" "$stale/ostrel_ooniprobe_state" \
    >"$stale/rewritten"
mv -f "$stale/rewritten" "$stale/ostrel_ooniprobe_state"

# What the status itself says of each, one directory at a time.
expected_states=()
for i in "${!names[@]}"; do
    state=$("$status_program" --json -- "${names[i]}" | head -n 1 | jq -r .state)
    expected_states+=("$state")
done
[ "${expected_states[*]}" = "running suspended interrupted done done refused stale new unknown" ] ||
    die "the fleet is not as made: ${expected_states[*]}"

# --- node_exporter, then the status writing into its textfile directory ------
# Port 0: the system picks a free one, which the server's log names.
listening_port() { sed -n 's/.*msg="Listening on" address=127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1" | head -n 1; }
listening() { [ -n "$(listening_port "$1")" ]; }
"$node_exporter" --web.listen-address=127.0.0.1:0 --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$work/textfile" >"$work/node_exporter.log" 2>&1 &
pids+=("$!")
wait_until 20 listening "$work/node_exporter.log" || die "node_exporter did not start"
node_port=$(listening_port "$work/node_exporter.log")

metrics_file=$work/textfile/ostrel.prom
"$status_program" --watch 1 --prometheus "$metrics_file" "${names[@]}" >/dev/null 2>"$work/status.err" &
pids+=("$!")
wait_until 20 test -s "$metrics_file" || die "the status wrote no $metrics_file"

# --- Prometheus, scraping it every second, with the rules ---------------------
# Its own copy of the rules: the stale alert fires after 5 s instead of minutes.
sed '/- alert: OstrelJobStale/,/for:/ s/for: .*/for: 5s/' "$rules" >"$work/rules.yml"
diff "$rules" "$work/rules.yml" >/dev/null && die "the stale alert's for: was not shortened"
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $work/rules.yml
scrape_configs:
  - job_name: node
    static_configs:
      - targets: ['127.0.0.1:$node_port']
EOF
"$prometheus" --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
    --web.listen-address=127.0.0.1:0 >"$work/prometheus.log" 2>&1 &
pids+=("$!")
wait_until 30 listening "$work/prometheus.log" || die "Prometheus did not start"
prom_port=$(listening_port "$work/prometheus.log")

# One instant query; a line per series: LABEL... VALUE, tab-separated, for the labels named.
query() { # EXPR LABEL...
    local expr=$1 fields='' label
    shift
    for label in "$@"; do fields="$fields\(.metric[\"$label\"] // \"\")\t"; done
    curl -fsS --max-time 5 "http://127.0.0.1:$prom_port/api/v1/query" \
        --data-urlencode "query=$expr" | jq -r ".data.result[] | \"$fields\(.value[1])\"" | sort
}

jobs_label=$jobs
expected_state_lines=$(for i in "${!names[@]}"; do
    printf '%s/%s\t%s\t1\n' "$jobs_label" "${labels[i]}" "${expected_states[i]}"
done | sort)

# The counters each journal gives, of its current job: runs by outcome, their time in
# seconds, and its starts.
journal_counts() { # DIR LABEL
    # The label from the environment: awk -v would take its backslashes for escapes.
    LABEL="$jobs_label/$2" awk -F '\t' '
        NR == 1 { label = ENVIRON["LABEL"]; next }
        $3 == "start" { ok = failed = limit = ms = starts = 0 }
        $3 == "start" || $3 == "resume" { starts++ }
        $3 == "run-end" && $6 == "ok" { ok++; ms += $9 }
        $3 == "run-end" && ($6 == "failed" || $6 == "not-started") { failed++; ms += $9 }
        $3 == "run-end" && $6 == "limit" { limit++; ms += $9 }
        END {
            if (NR < 2) exit
            printf "%s\tok\t%d\n%s\tfailed\t%d\n%s\tlimit\t%d\n", label, ok, label, failed, label, limit
            printf "%s\tseconds\t%.3f\n%s\tstarts\t%d\n", label, ms / 1000, label, starts
        }' "$1/ostrel_ooniprobe_journal"
}
expected_counters=$(for i in "${!names[@]}"; do
    [ -s "${names[i]}/ostrel_ooniprobe_journal" ] && journal_counts "${names[i]}" "${labels[i]}"
done | sort)
counters() {
    {
        query ostrel_ooniprobe_job_runs_total dir outcome
        query ostrel_ooniprobe_job_run_seconds_total dir | sed "s/\t/\tseconds\t/"
        query ostrel_ooniprobe_job_starts_total dir | sed "s/\t/\tstarts\t/"
    } | awk -F '\t' -v OFS='\t' '$2 == "seconds" { $3 = sprintf("%.3f", $3) } { print }' | sort
}
firing() { query 'ALERTS{alertstate="firing"}' alertname dir; }
pending() { query 'ALERTS{alertstate="pending"}' alertname dir; }
expected_firing=$(printf 'OstrelJobStale\t%s/%s\t1\n' "$jobs_label" "${labels[6]}")
# The alerts of the killed and the refused jobs wait for their `for:` of an hour and minutes.
expected_pending=$(printf 'OstrelJobInterrupted\t%s/%s\t1\nOstrelJobRefused\t%s/%s\t1\n' \
    "$jobs_label" "${labels[2]}" "$jobs_label" "${labels[5]}" | sort)

all_agree() {
    [ "$(query 'ostrel_ooniprobe_job_state == 1' dir state)" = "$expected_state_lines" ] &&
        [ "$(counters)" = "$expected_counters" ] &&
        [ "$(firing)" = "$expected_firing" ] &&
        [ "$(pending)" = "$expected_pending" ]
}
if ! wait_until 90 all_agree; then
    fail "Prometheus never agreed with the status and the journals within 90 s"
    diff <(query 'ostrel_ooniprobe_job_state == 1' dir state) <(echo "$expected_state_lines") ||
        echo "(states: Prometheus <, the status >)"
    # What each job said as it ended, and its journal's last line: how a job that changed its
    # state meanwhile came to.
    for i in "${!names[@]}"; do
        [ ! -s "${names[i]}.err" ] || echo "${labels[i]}: said: $(cat "${names[i]}.err")"
        [ ! -s "${names[i]}/ostrel_ooniprobe_journal" ] ||
            echo "${labels[i]}: last line: $(tail -n 1 "${names[i]}/ostrel_ooniprobe_journal")"
    done
    diff <(counters) <(echo "$expected_counters") || echo "(counters: Prometheus <, the journals >)"
    diff <(firing) <(echo "$expected_firing") || echo "(firing: Prometheus <, expected >)"
    diff <(pending) <(echo "$expected_pending") || echo "(pending: Prometheus <, expected >)"
fi
# A few evaluations later, still the stale job's alert alone.
sleep 3
[ "$(firing)" = "$expected_firing" ] || fail "alerts firing later: $(firing)"

# Every state listed for every job, one of them 1.
states=$(query 'count(ostrel_ooniprobe_jobs)' | cut -f1)
[ "$states" -ge 9 ] || fail "the fleet's counts list $states states"
[ "$(query "count by (dir) (ostrel_ooniprobe_job_state) != $states or sum by (dir) (ostrel_ooniprobe_job_state) != 1" dir)" = "" ] ||
    fail "a job without every state, or in none or two"

# --- Nothing dropped on the way -----------------------------------------------
# The series of the file (names and labels, without values), as node_exporter serves them
# and as Prometheus holds them: the same, none missing.
series_of() { grep '^ostrel_ooniprobe_' | sed 's/ [^ ]*$//' | sort; }
in_file=$(series_of <"$metrics_file")
served=$(curl -fsS --max-time 5 "http://127.0.0.1:$node_port/metrics")
[ -n "$in_file" ] || fail "no series in $metrics_file"
if [ "$(series_of <<<"$served")" != "$in_file" ]; then
    fail "node_exporter does not serve the file's series as they are:"
    diff <(series_of <<<"$served") <(echo "$in_file") | head -n 20
fi
grep -qx 'node_textfile_scrape_error 0' <<<"$served" ||
    fail "node_textfile_scrape_error: $(grep '^node_textfile_scrape_error' <<<"$served")"
grep -qx 'node_scrape_collector_success{collector="textfile"} 1' <<<"$served" ||
    fail "the textfile collector did not succeed"
if grep -E 'level=(error|warn)' "$work/node_exporter.log" | grep -v 'running as root'; then
    fail "node_exporter logged the above"
fi
held=$(query 'count({__name__=~"ostrel_ooniprobe_.+"})' | cut -f1)
[ "$held" = "$(wc -l <<<"$in_file")" ] ||
    fail "Prometheus holds $held series of the status, the file has $(wc -l <<<"$in_file")"
[ "$(query 'up{job="node"}' | cut -f1)" = 1 ] || fail "Prometheus's scrape of node_exporter is not up"
# Only the directory that cannot be read is told, once, however many rounds.
[ "$(cat "$work/status.err")" = "ostrel_ooniprobe_status: missing: cannot read the directory: No such file or directory" ] ||
    fail "the status said: $(cat "$work/status.err")"
leftovers=$(cd "$work/textfile" && ls -A)
[ "$leftovers" = ostrel.prom ] || fail "the textfile directory holds: $leftovers"

if [ "$failures" -gt 0 ]; then
    echo "--- $metrics_file"
    cat "$metrics_file"
    exit 1
fi
echo "Prometheus agrees with the status on ${#names[@]} jobs; $(wc -l <<<"$in_file") series, none dropped"
