#!/bin/sh
# The status page as a browser draws it. A small fleet is made by really running jobs with
# the stand-in probe (one done, one done with a failing group whose runs are short beside its
# pauses, one stopped by SIGTERM in a run, whose name begins with a right-to-left override,
# one running now, one never started and one without a state or journal), the status program
# writes its page, once and under --watch, and headless Chromium lays it out 1400 and 420 px
# wide: a copy of the page with page_probe.html appended reports what was rendered, and the
# report is held to the jobs' journals. A screenshot, status_page.png, is left in the working
# directory for a person to look at.
#
#   page_test.sh PROGRAM STATUS_PROGRAM
#
# Exits 77 (skipped) when there is no Chromium; CHROMIUM=PATH names another browser binary.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: page_test.sh PROGRAM STATUS_PROGRAM" >&2
    exit 2
fi
# Absolute, since the jobs run in directories of their own.
absolute() { (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")"); }
program=$(absolute "$1")
status_program=$(absolute "$2")
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
shot=$(pwd)/status_page.png

browser=${CHROMIUM:-$(command -v chromium || true)}
if [ -z "$browser" ] || [ ! -x "$browser" ]; then
    echo "SKIP: no chromium (apt-get install chromium) to render the status page"
    exit 77
fi
# Chromium refuses to run as root inside its own sandbox.
sandbox=
if [ "$(id -u)" = 0 ]; then
    sandbox=--no-sandbox
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/page_test.XXXXXX")
# The job started in the background and not yet stopped, if any: one at a time.
live_pid=
watch_pid=
# Stops it with SIGTERM, as an operator would, and waits for its end; its status in
# live_status.
stop_live() {
    live_status=0
    if [ -n "$live_pid" ]; then
        kill -TERM "$live_pid" 2>/dev/null || true
        wait "$live_pid" 2>/dev/null || live_status=$?
        live_pid=
    fi
}
stop_watch() {
    if [ -n "$watch_pid" ]; then
        kill -TERM "$watch_pid" 2>/dev/null || true
        wait "$watch_pid" 2>/dev/null || true
        watch_pid=
    fi
}
cleanup() {
    stop_watch
    stop_live
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Waits up to 30 s for a line of the job's journal to match PATTERN (a grep -E pattern).
wait_for_line() {
    tries=0
    until grep -Eq "$2" "$work/$1/ostrel_ooniprobe_journal" 2>/dev/null; do
        tries=$((tries + 1))
        if [ "$tries" -gt 300 ]; then
            echo "FAIL: job $1 never wrote a line matching '$2'"
            cat "$work/$1/ostrel_ooniprobe_journal" "$work/$1/err" 2>/dev/null || true
            exit 1
        fi
        sleep 0.1
    done
}

tab=$(printf '\t')

# The fleet, in the order given to the status program. The name of the stopped job begins
# with U+202E, which reverses what follows it unless the page isolates the name.
rlo_stopped="$(printf '\342\200\256')stopped"
cd "$work"
"$top/tools/lay_out_job.sh" --state all-ok "1 1 1"
# Two cycles of six runs of a few milliseconds and a pause of 2 s: each run is a sliver.
"$top/tools/lay_out_job.sh" --state group-failing "1 2 2"
"$top/tools/lay_out_job.sh" --state "$rlo_stopped" "1 1 1"
"$top/tools/lay_out_job.sh" --state running "1 1 1"
"$top/tools/lay_out_job.sh" --state fresh "1 1 1"
"$top/tools/lay_out_job.sh" records "1 1 1"
jobs="all-ok group-failing $rlo_stopped running fresh records"
with_journal="all-ok group-failing $rlo_stopped running"

# Runs a job to its end, with the stand-in probe's settings given as NAME=VALUE.
run_job() {
    job=$1
    shift
    if ! (cd "$job" && env "$@" "$program" 2>err); then
        echo "FAIL: job $job did not end well:"
        cat "$job/err"
        exit 1
    fi
}
# Side by side, as they take a while.
run_job all-ok &
ok_pid=$!
run_job group-failing STANDIN_FAIL=circumvention:3 &
failing_pid=$!
wait "$ok_pid" || exit 1
wait "$failing_pid" || exit 1

# Starts a job in the background, with the stand-in probe's settings given as NAME=VALUE.
start_job() {
    job=$1
    shift
    (cd "$job" && exec env "$@" "$program" 2>err) &
    live_pid=$!
}

start_job "$rlo_stopped" STANDIN_SLEEP=120 STANDIN_SLOW=unattended
wait_for_line "$rlo_stopped" "${tab}run-begin${tab}0${tab}unattended${tab}"
# The probe under way, not still being started, when the stop comes.
sleep 0.3
stop_live
[ "$live_status" -eq 143 ] || fail "the stopped job ended with $live_status, not 143"

start_job running STANDIN_SLEEP=120 STANDIN_SLOW=middlebox
wait_for_line running "${tab}run-begin${tab}0${tab}middlebox${tab}"

page_status=0
# shellcheck disable=SC2086 # the names hold no space
"$status_program" --html page.html $jobs >table.txt 2>&1 || page_status=$?
# The journals as the status program read them: the running job's changes once it is stopped.
for job in $with_journal; do
    cp "$job/ostrel_ooniprobe_journal" "$job.journal"
done
# The same page written by --watch, which asks to be loaded again as often; the watch is
# stopped once it has written its first page.
# shellcheck disable=SC2086
"$status_program" --watch 7 --html watched.html $jobs >/dev/null 2>&1 &
watch_pid=$!
tries=0
until [ -s watched.html ] || [ "$tries" -gt 300 ]; do
    tries=$((tries + 1))
    sleep 0.1
done
stop_watch
stop_live
cat table.txt
if [ "$page_status" -ne 0 ] || [ ! -s page.html ] || [ ! -s watched.html ]; then
    echo "FAIL: the status program ended with $page_status, page.html or watched.html not written"
    exit 1
fi

# The page stands alone: nothing of its own runs, nothing comes from the network.
if grep -Eiq '<script|https?:' page.html; then
    fail "the page holds a script or a network address:"
    grep -Eion '<script|https?:[^" ]*' page.html
fi

# Runs the browser on the page, in a window of SIZE pixels ("1400,3000": a page that is
# wholly within it), with a profile of its own, its output to OUT.
browse() {
    out=$1
    size=$2
    shift 2
    profile=$(mktemp -d "$work/profile.XXXXXX")
    # shellcheck disable=SC2086 # $sandbox: one word or none
    if ! HOME=$work timeout -k 5 60 "$browser" --headless $sandbox --disable-gpu \
        --disable-dev-shm-usage --disable-quic --no-first-run --disable-background-networking \
        --disable-component-update --disable-sync --user-data-dir="$profile" \
        --window-size="$size" "$@" >"$out" 2>"$work/browser.err"; then
        echo "FAIL: $browser did not render the page within 60 s:"
        tail -n 20 "$work/browser.err"
        exit 1
    fi
}

cat page.html "$here/page_probe.html" >probed.html
cat watched.html "$here/page_probe.html" >probed-watched.html
# What the probe wrote, from the DOM the browser dumped.
rendered() {
    browse "$1.dom" "$2,3000" --dump-dom "file://$work/$3"
    sed -n '/<pre id="rendered">/,/<\/pre>/p' "$1.dom" |
        sed 's/.*<pre id="rendered">//; s/<\/pre>.*//; /^$/d' >"$1.txt"
    if [ ! -s "$1.txt" ]; then
        echo "FAIL: the probe reported nothing in a window $2 px wide"
        exit 1
    fi
}
rendered wide 1400 probed.html
rendered narrow 420 probed.html
rendered wide-watched 1400 probed-watched.html
rendered narrow-watched 420 probed-watched.html
browse /dev/null 1400,900 --screenshot="$shot" "file://$work/page.html"
[ -s "$shot" ] || fail "no screenshot at $shot"

grep -qx 'resources 0' wide.txt || fail "the page loaded something: $(grep '^resources' wide.txt)"
grep -qx 'scripts 1' wide.txt || fail "scripts other than the probe's ran: $(grep '^scripts' wide.txt)"

# A page written once is not loaded again; one that --watch rewrites, as often as it is.
for width in wide narrow; do
    grep -qx 'refresh none' "$width.txt" || fail "the page asks to be reloaded ($width)"
    grep -qx 'refresh 7' "$width-watched.txt" ||
        fail "the page of --watch 7 does not ask to be reloaded every 7 s ($width): $(grep '^refresh' "$width-watched.txt")"
done

# The runs of a journal, as the page must draw them: an ended run by its verdict, a run
# without an end as under way in the running job and as cut short in the others; "outcome
# count" lines, sorted.
journal_runs() {
    awk -F '\t' -v open="$2" '
        $NF != "." { next }
        $3 == "run-begin" { begun++ }
        $3 == "run-end" {
            ended++
            verdict = $6
            if (verdict == "not-started") verdict = "failed"
            if (verdict == "stopped") verdict = "interrupted"
            runs[verdict]++
        }
        END {
            if (begun > ended) runs[open] += begun - ended
            for (v in runs) print v, runs[v]
        }' "$1" | sort
}
# The runs that the marks of class CLASS (run, tick) of job INDEX stand for in report FILE:
# each mark tells them as "outcome:count,...".
drawn_runs() {
    awk -v i="$2" -v c="rect.$3." '$1 == "mark" && $2 == i && index($3, c) == 1 {
            n = split($9, parts, ",")
            for (k = 1; k <= n; k++) { split(parts[k], p, ":"); runs[p[1]] += p[2] } }
        END { for (v in runs) print v, runs[v] }' "$1" | sort
}
# "red COUNT shown" or "plain COUNT shown": the RUNS NOT OK cell of row INDEX in report FILE.
failed_runs_cell() {
    awk -v i="$2" '$1 == "failed-runs" && $2 == i {
        gsub(/[^0-9,]/, "", $4); split($4, v, ",")
        print (v[1] > v[2] + 60 && v[1] > v[3] + 60) ? "red" : "plain", $3, $5 }' "$1"
}

# Each row: its state, what shows of it, and its timeline if its job has a journal; the
# same at either width.
for width in wide narrow; do
    out=$width.txt
    while read -r index state timeline lines no_lines; do
        job=$(echo "$jobs" | cut -d' ' -f$((index + 1)))
        grep -qx "row $index $state" "$out" ||
            fail "$job ($width): its row is not '$state': $(grep "^row $index " "$out" || echo none)"
        # Its state and what it waits for, without a sideways scroll; the state after its name.
        grep -Eq "^cells $index state-shown next-(shown|empty) " "$out" ||
            fail "$job ($width): its state or NEXT does not show: $(grep "^cells $index " "$out")"
        grep -qx "order $index name-first" "$out" ||
            fail "$job ($width): its state shows before its name"
        if [ "$timeline" = none ]; then
            ! grep -q "^job $index " "$out" || fail "$job ($width): a timeline, without a journal"
            grep -q "^cells $index .* unlinked$" "$out" ||
                fail "$job ($width): its row links to a timeline"
            continue
        fi
        grep -q "^cells $index .* linked$" "$out" ||
            fail "$job ($width): its row does not link to its timeline"
        grep -qx "job $index $state" "$out" ||
            fail "$job ($width): its timeline is not '$state': $(grep "^job $index " "$out" || echo none)"
        grep -qx "heading $index name-first" "$out" ||
            fail "$job ($width): its heading shows its state before its name"
        # Its scale and how long it spans.
        grep -Eq "^span $index [0-9]" "$out" || fail "$job ($width): no duration under its timeline"
        grep -Eq "^scale $index [1-9][0-9]* ordered$" "$out" ||
            fail "$job ($width): its scale: $(grep "^scale $index " "$out")"
        for line in $(echo "$lines" | tr , ' '); do
            grep -q "^mark $index line\.$line " "$out" || fail "$job ($width): no $line line"
        done
        for line in $(echo "$no_lines" | tr , ' '); do
            ! grep -q "^mark $index line\.$line " "$out" || fail "$job ($width): a $line line"
        done
        # Every run of the journal drawn, merged or not, and each that did not end well under
        # a tick too.
        expected=$(journal_runs "$job.journal" "$([ "$state" = running ] && echo running || echo interrupted)")
        drawn=$(drawn_runs "$out" "$index" run)
        [ "$expected" = "$drawn" ] ||
            fail "$job ($width): runs drawn [$(echo "$drawn" | tr '\n' ' ')], journal [$(echo "$expected" | tr '\n' ' ')]"
        expected_ticks=$(echo "$expected" | grep -E '^(failed|limit|interrupted) ' || true)
        ticks=$(drawn_runs "$out" "$index" tick)
        [ "$expected_ticks" = "$ticks" ] ||
            fail "$job ($width): ticks for [$(echo "$ticks" | tr '\n' ' ')], journal [$(echo "$expected_ticks" | tr '\n' ' ')]"
    done <<'EOF'
0 done         timeline start,end       now,eta,stop
1 done         timeline start,end       now,eta,stop
2 interrupted  timeline start,stop,now  end
3 running      timeline start,now,eta   end,stop
4 new          none
5 unknown      none
EOF
    [ "$(grep -c '^row ' "$out")" -eq 6 ] || fail "$(grep -c '^row ' "$out") rows for 6 jobs ($width)"

    # No run narrower than a few pixels; each tick whole above its runs, nothing over it.
    awk '$1 == "mark" && $3 ~ /^rect\.(run|tick)\./ && $7 < 3' "$out" | grep . &&
        fail "marks narrower than 3 px in the $width window"
    awk '$1 == "mark" && $3 ~ /^rect\.tick\./ && $8 != "on-top"' "$out" | grep . &&
        fail "ticks covered in the $width window"
    # Every mark drawn within its timeline and telling what it is on hover.
    awk '$1 == "mark" && ($4 != "inside" || $5 != "titled")' "$out" | grep . &&
        fail "marks outside their timeline or without a title in the $width window"

    # RUNS NOT OK stands out where it is above 0, and only there.
    [ "$(failed_runs_cell "$out" 1)" = "red 2 shown" ] ||
        fail "RUNS NOT OK of group-failing ($width): $(failed_runs_cell "$out" 1)"
    [ "$(failed_runs_cell "$out" 0)" = "plain 0 shown" ] ||
        fail "RUNS NOT OK of all-ok ($width): $(failed_runs_cell "$out" 0)"

    # The totals whole within the window.
    grep -Eq '^totals shown unclipped [0-9]+$' "$out" ||
        fail "the totals ($width): $(grep '^totals' "$out")"
done

# The fleet must show each outcome it has, or the colours below are checked on nothing: the
# run under way on its own, the others as most of a mark's runs, or a tick above them.
for outcome in ok failed interrupted running; do
    grep -Eq "^mark [0-9]* rect\.(run|tick)\.$outcome " wide.txt || fail "no run drawn as $outcome"
done
grep -q "^mark 3 rect\.run\.running .* running:1$" wide.txt || fail "the run under way not drawn on its own"
grep -q "^mark 1 rect\.tick\.failed " wide.txt || fail "no tick above group-failing's failed runs"
# The runs of group-failing are short beside its pauses: merged, fewer marks than runs.
[ "$(grep -c '^mark 1 rect\.run\.' wide.txt)" -lt 12 ] ||
    fail "group-failing's twelve runs drawn one by one"
# Timelines of different lengths say so.
[ "$(awk '$1 == "span" && $2 == 0 { print $3 }' wide.txt)" != \
    "$(awk '$1 == "span" && $2 == 1 { print $3 }' wide.txt)" ] ||
    fail "all-ok and group-failing span the same: $(grep '^span [01] ' wide.txt | tr '\n' ' ')"

# Colours: each run painted as the legend says its outcome is, the outcomes told apart, and
# the two that matter most in the colours everyone reads them by.
for outcome in ok failed limit interrupted running; do
    colour=$(awk -v c="$outcome" '$1 == "legend" && $2 == c { print $3 }' wide.txt)
    [ -n "$colour" ] || fail "no legend for $outcome"
    awk -v c="$outcome" -v want="$colour" \
        '$1 == "mark" && ($3 == "rect.run." c || $3 == "rect.tick." c) && $6 != want' \
        wide.txt | grep . && fail "runs $outcome not painted $colour as the legend"
done
legend_colours=$(awk '$1 == "legend" && $2 ~ /^(ok|failed|limit|interrupted|running)$/ { print $3 }' wide.txt)
[ "$(echo "$legend_colours" | sort -u | wc -l)" -eq 5 ] ||
    fail "two outcomes share a colour: $(echo "$legend_colours" | tr '\n' ' ')"
while read -r outcome channel; do
    awk -v c="$outcome" -v k="$channel" '$1 == "legend" && $2 == c {
        gsub(/[^0-9,]/, "", $3); split($3, v, ",")
        other = k == 1 ? (v[2] > v[3] ? v[2] : v[3]) : k == 2 ? (v[1] > v[3] ? v[1] : v[3]) : (v[1] > v[2] ? v[1] : v[2])
        exit !(v[k] > other + 40) }' wide.txt || fail "$outcome is not $(echo "$channel" | sed 's/1/red/; s/2/green/; s/3/blue/')"
done <<'EOF'
ok 2
failed 1
running 3
EOF

# In a narrow window the table becomes a block a job: the page as a whole does not scroll
# sideways, and the totals wrap.
read -r _ scroll_width inner_width _ <<EOF
$(grep '^viewport ' narrow.txt)
EOF
[ "$scroll_width" -le $((inner_width + 1)) ] ||
    fail "a window $inner_width px wide scrolls sideways to $scroll_width px"
[ "$(awk '$1 == "totals" { print $4 }' narrow.txt)" -ge 2 ] ||
    fail "the totals do not wrap in the narrow window: $(grep '^totals' narrow.txt)"

if [ "$failures" -gt 0 ]; then
    echo "What the browser rendered, 1400 px wide:"
    cat wide.txt
    echo "and 420 px wide:"
    cat narrow.txt
    exit 1
fi
echo "page rendered as the journals say; screenshot: $shot"
