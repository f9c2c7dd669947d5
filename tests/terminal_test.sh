#!/bin/sh
# The status table in a real terminal: a fleet of jobs really run with the stand-in probe
# (done, failed, stopped, running, new, without a state), shown by the status program in tmux
# 80, 120 and 160 columns wide, where no line may wrap and the columns that give way must be
# gone; colour for the states that need action, none under NO_COLOR or on a pipe; --wide,
# -o, --sort and --summary; --watch in a terminal shorter than the table, which must redraw
# in place and leave one heading in the scrollback; --watch --until-done, which ends with the
# last round's exit status once no job is going on.
#
#   terminal_test.sh PROGRAM STATUS_PROGRAM
#
# Exits 77 (skipped) when there is no tmux.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: terminal_test.sh PROGRAM STATUS_PROGRAM" >&2
    exit 2
fi
absolute() { (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")"); }
program=$(absolute "$1")
status=$(absolute "$2")
top=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v tmux >/dev/null 2>&1; then
    echo "SKIP: no tmux (apt-get install tmux) to show the table in a terminal"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/terminal_test.XXXXXX")
# A tmux server of its own for each window, so that none is met while it goes away.
sockets=0
socket=
new_socket() {
    sockets=$((sockets + 1))
    socket=$work/tmux.$sockets
}
live_pid=
cleanup() {
    set +e
    for each in "$work"/tmux.*; do
        if [ -S "$each" ]; then
            tmux -S "$each" kill-server 2>/dev/null
        fi
    done
    if [ -n "$live_pid" ]; then
        kill -TERM "$live_pid" 2>/dev/null || true
        wait "$live_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
tab=$(printf '\t')
esc=$(printf '\033')

# Waits up to 30 s for a line of job DIR's journal to match PATTERN (grep -E).
wait_for_line() {
    tries=0
    until grep -Eq "$2" "$1/ostrel_ooniprobe_journal" 2>/dev/null; do
        tries=$((tries + 1))
        if [ "$tries" -gt 300 ]; then
            echo "FAIL: $1 never wrote a line matching '$2'"
            exit 1
        fi
        sleep 0.1
    done
}

# The fleet: jobs/0 to jobs/13 (so that the shell's order is not the natural one), and a
# second group beside it.
cd "$work"
mkdir jobs other
for i in 0 1 2 3 4 5 6 7 8 9 10 11 12; do
    "$top/tools/lay_out_job.sh" --state "jobs/$i" "0 1 0"
done
"$top/tools/lay_out_job.sh" "jobs/13" "0 1 0"
"$top/tools/lay_out_job.sh" --state other/a "0 1 0"
# Done, three of them side by side.
for i in 0 1 2; do
    (cd "jobs/$i" && "$program" 2>err) &
done
wait
# Failed: its marker cannot be written.
mkdir jobs/3/result_0.dat
(cd jobs/3 && "$program" 2>err) || true
# Stopped by SIGTERM in a run.
(cd jobs/4 && exec env STANDIN_SLEEP=60 STANDIN_SLOW=im "$program" 2>err) &
live_pid=$!
wait_for_line jobs/4 "${tab}run-begin${tab}0${tab}im${tab}"
sleep 0.3
kill -TERM "$live_pid"
wait "$live_pid" || true
# Running, until the end of the test.
(cd jobs/5 && exec env STANDIN_SLEEP=120 STANDIN_SLOW=middlebox "$program" 2>err) &
live_pid=$!
wait_for_line jobs/5 "${tab}run-begin${tab}0${tab}middlebox${tab}"

# Runs COMMAND in a fresh tmux window WIDTH x HEIGHT, waits for it to end, and leaves what
# the window shows in OUT (lines as the terminal holds them), OUT.joined (wrapped lines
# joined), OUT.escapes (with the colours) and OUT.history (the scrollback too). NO_COLOR,
# COLUMNS and LINES are never passed on from here.
in_terminal() {
    out=$1 width=$2 height=$3
    shift 3
    [ -z "$socket" ] || tmux -S "$socket" kill-server 2>/dev/null || true
    new_socket
    rm -f "$work/ended"
    tmux -S "$socket" -f /dev/null new-session -d -x "$width" -y "$height" \
        "cd '$work' && env -u NO_COLOR -u COLUMNS -u LINES $*; echo \$? >'$work/ended'; sleep 600"
    tries=0
    until [ -s "$work/ended" ] || [ "$tries" -gt 300 ]; do
        tries=$((tries + 1))
        sleep 0.1
    done
    [ -s "$work/ended" ] || fail "$*: did not end within 30 s in a terminal"
    capture "$out"
}
capture() {
    tmux -S "$socket" capture-pane -p -t 0 | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' >"$1"
    tmux -S "$socket" capture-pane -p -J -t 0 | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' >"$1.joined"
    tmux -S "$socket" capture-pane -p -e -t 0 >"$1.escapes"
    tmux -S "$socket" capture-pane -p -S - -t 0 >"$1.history"
}
heading_of() { grep -m 1 '^JOB ' "$1"; }
row_of() { grep -m 1 "^$2 " "$1"; }

# --- The table at 80, 120 and 160 columns ---------------------------------------------
for width in 80 120 160; do
    in_terminal "table$width" "$width" 40 "$status" jobs/*
    [ "$(wc -l <"table$width")" -eq "$(wc -l <"table$width.joined")" ] ||
        fail "$width columns: lines wrapped: $(wc -l <"table$width") on the screen, $(wc -l <"table$width.joined") printed"
    awk -v w="$width" 'length($0) > w' "table$width" | grep . && fail "$width columns: lines wider"
    [ "$(grep -c '^jobs/' "table$width")" -eq 14 ] || fail "$width columns: not 14 rows"
    row_of "table$width" jobs/3 | grep -q ' failed ' || fail "$width columns: jobs/3 is not failed"
    # Colour for the failed job and the interrupted one, none for the done ones.
    grep "^jobs/3 " "table$width.escapes" | grep -q "$esc\[" || fail "$width columns: failed without colour"
    grep "^jobs/4 " "table$width.escapes" | grep -q "$esc\[" || fail "$width columns: interrupted without colour"
    grep "^jobs/0 " "table$width.escapes" | grep -q "$esc\[" && fail "$width columns: done in colour"
done
# The columns that have given way, by width.
heading_of table80 | grep -q '  ETA (UTC)  .*NEXT (UTC)$' || fail "80: $(heading_of table80)"
heading_of table80 | grep -q '  AT  ' && fail "80 columns keep AT: $(heading_of table80)"
heading_of table120 | grep -q '  AT  ' || fail "120 columns lost AT: $(heading_of table120)"
heading_of table120 | grep -q 'RUNS NOT OK' && fail "120 columns keep RUNS NOT OK: $(heading_of table120)"
heading_of table160 | grep -q 'RUNS NOT OK' || fail "160 columns lost RUNS NOT OK: $(heading_of table160)"
heading_of table160 | grep -q 'STARTED' && fail "160 columns keep STARTED: $(heading_of table160)"
# What is cut ends with "...": the failed job's reason does not fit 80 columns.
row_of table80 jobs/3 | grep -q '\.\.\.$' || fail "80 columns: the failed job's NEXT not cut with ...: $(row_of table80 jobs/3)"

in_terminal plain 80 40 NO_COLOR=1 "$status" jobs/*
grep -q "$esc\[" plain.escapes && fail "NO_COLOR: colour all the same"
in_terminal dumb 80 40 TERM=dumb "$status" jobs/*
grep -q "$esc\[" dumb.escapes && fail "TERM=dumb: colour all the same"

# --wide: every text whole, however wide the terminal.
in_terminal wide 80 40 "$status" --wide jobs/3
grep -q 'a start (failed: result_0.dat: .*)$' wide.joined || fail "--wide: the reason cut: $(cat wide.joined)"
[ "$(wc -l <wide)" -gt "$(wc -l <wide.joined)" ] || fail "--wide: the lines fitted 80 columns"

# On a pipe: every column, no bar, no colour, NEXT whole.
"$status" jobs/* >pipe.txt || true
heading_of pipe.txt | grep -q '^JOB .* STATE .* AT .* PROGRESS .* ETA (UTC) .* STARTED (UTC) .* ELAPSED .* STARTS .* RUNS NOT OK .* LAST .* NEXT (UTC)$' ||
    fail "the pipe's columns: $(heading_of pipe.txt)"
grep -q "$esc" pipe.txt && fail "colour on a pipe"
grep -q '\[#' pipe.txt && fail "a bar on a pipe"
row_of pipe.txt jobs/3 | grep -q 'a start (failed: result_0.dat: .*)$' || fail "the pipe cut NEXT"

# -o: the columns named, in that order.
"$status" -o job,state,next jobs/3 >chosen.txt || true
[ "$(heading_of chosen.txt)" = "JOB     STATE        NEXT (UTC)" ] || fail "-o: $(heading_of chosen.txt)"
"$status" -o next,job jobs/3 >reversed.txt || true
head -n 1 reversed.txt | grep -q '^NEXT (UTC) ' || fail "-o next,job: $(head -n 1 reversed.txt)"
if "$status" -o job,nothing jobs/3 >/dev/null 2>err.txt; then fail "-o with no such column"; fi
grep -q '^ostrel_ooniprobe_status: -o: not the name of a column: nothing$' err.txt || fail "-o's error: $(cat err.txt)"

# --sort: natural order of names, problems first, or by ETA.
"$status" --sort job jobs/* >by_job.txt || true
[ "$(grep '^jobs/' by_job.txt | cut -d' ' -f1 | tr '\n' ' ')" = "jobs/0 jobs/1 jobs/2 jobs/3 jobs/4 jobs/5 jobs/6 jobs/7 jobs/8 jobs/9 jobs/10 jobs/11 jobs/12 jobs/13 " ] ||
    fail "--sort job: $(grep '^jobs/' by_job.txt | cut -d' ' -f1 | tr '\n' ' ')"
"$status" --sort state jobs/* >by_state.txt || true
[ "$(grep '^jobs/' by_state.txt | awk '{ print $2 }' | uniq | tr '\n' ' ')" = "failed interrupted unknown running new done " ] ||
    fail "--sort state: $(grep '^jobs/' by_state.txt | awk '{ print $1, $2 }' | tr '\n' ' ')"
"$status" --sort eta jobs/* >by_eta.txt || true
[ "$(grep '^jobs/' by_eta.txt | head -n 4 | awk '{ print $2 }' | tr '\n' ' ')" = "done done done running " ] ||
    fail "--sort eta: $(grep '^jobs/' by_eta.txt | awk '{ print $1, $2 }' | tr '\n' ' ')"

# --summary: a line a group, its counts by state; the totals after.
"$status" --summary jobs/* other/a "$work/other/a" >summary.txt || true
grep -q '^GROUP .* JOBS  PROGRESS .* ETA (UTC) .* STATES$' summary.txt || fail "--summary's heading: $(head -n 1 summary.txt)"
grep -Eq '^jobs +14 .* 7 new, 1 running, 1 interrupted, 3 done, 1 failed, 1 unknown$' summary.txt ||
    fail "--summary, jobs: $(grep '^jobs ' summary.txt)"
grep -Eq '^other +1 .* 1 new$' summary.txt || fail "--summary, other: $(grep '^other ' summary.txt)"
grep -Eq "^$work/other +1 " summary.txt || fail "--summary, an absolute path: $(cat summary.txt)"
grep -q '^16 jobs: ' summary.txt || fail "--summary's totals: $(tail -n 1 summary.txt)"
"$status" --summary --json jobs/* >summary.json || true
grep -q '"type":"group","group":"jobs","jobs":14,' summary.json || fail "--summary --json: $(cat summary.json)"

# --- --watch in a terminal shorter than the table ------------------------------------------
tmux -S "$socket" kill-server 2>/dev/null || true
new_socket
tmux -S "$socket" -f /dev/null new-session -d -x 120 -y 12 \
    "cd '$work' && env -u NO_COLOR -u COLUMNS -u LINES '$status' --watch 1 --sort state jobs/*; sleep 600"
sleep 1.5
capture watch1
sleep 3
capture watch2
[ "$(grep -c '^Every 1 s: ostrel_ooniprobe_status, read at ' watch2.history)" -eq 1 ] ||
    fail "--watch: $(grep -c '^Every 1 s' watch2.history) headings in the scrollback after 4 rounds"
[ "$(head -n 1 watch1)" != "$(head -n 1 watch2)" ] || fail "--watch: the heading's time did not change: $(head -n 1 watch2)"
[ "$(wc -l <watch2)" -le 11 ] || fail "--watch: $(wc -l <watch2) lines on a screen of 12"
grep -Eq '^[0-9]+ more$' watch2 || fail "--watch: no line for the rows that did not fit"
grep -q '^jobs/3 .* failed ' watch2 || fail "--watch --sort state: the failed job not shown first"
tail -n 1 watch2 | grep -q '^14 jobs: ' || tail -n 2 watch2 | head -n 1 | grep -q '^14 jobs: ' ||
    fail "--watch: the totals not shown: $(tail -n 2 watch2)"

# --until-done: over the running job, once it is stopped; and at once over done jobs.
kill -TERM "$live_pid"
wait "$live_pid" || true
live_pid=
code=0
timeout 30 "$status" --watch 1 --until-done jobs/0 jobs/1 >until.txt || code=$?
[ "$code" -eq 0 ] || fail "--until-done over done jobs: exit status $code"
[ "$(grep -c '^Every 1 s' until.txt)" -eq 1 ] || fail "--until-done over done jobs: not one round"
"$top/tools/lay_out_job.sh" --state soon "0 1 0"
(cd soon && exec env STANDIN_SLEEP=2 STANDIN_SLOW=im "$program" 2>err) &
live_pid=$!
wait_for_line soon "${tab}run-begin${tab}0${tab}im${tab}"
code=0
timeout 30 "$status" --watch 1 --until-done soon jobs/3 >until.txt || code=$?
[ "$code" -eq 1 ] || fail "--until-done: exit status $code, not the last round's 1 (jobs/3 failed)"
[ "$(grep -c '^Every 1 s' until.txt)" -ge 2 ] || fail "--until-done ended before the job did"
tail -n 4 until.txt | grep -q '^soon .* done ' || fail "--until-done: the last round does not show the job done"
wait "$live_pid" || true
live_pid=

if [ "$failures" -gt 0 ]; then
    for f in table80 table120 table160 watch2; do
        echo "--- $f"
        cat "$f"
    done
    exit 1
fi
echo "the table fits 80, 120 and 160 columns; --watch redraws in place"
