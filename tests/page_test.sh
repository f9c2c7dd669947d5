#!/bin/sh
# The status page as a browser draws it. A small fleet is made by really running jobs with
# the stand-in probe (one done, one done with a failing group, one stopped by SIGTERM in a
# run, one running now), the status program writes its page, and headless Chromium lays it
# out: a copy of the page with page_probe.html appended reports what was rendered, and the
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

work=$(mktemp -d "${TMPDIR:-/tmp}/page_test.XXXXXX")
# The job started in the background and not yet stopped, if any: one at a time.
live_pid=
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
cleanup() {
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

# The fleet, in the order given to the status program. One cycle, one pause of 1 s.
cd "$work"
for job in all-ok group-failing stopped running; do
    "$top/tools/lay_out_job.sh" --state "$job" "1 1 1"
done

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
run_job all-ok
run_job group-failing STANDIN_FAIL=circumvention:3

# Starts a job in the background, with the stand-in probe's settings given as NAME=VALUE.
start_job() {
    job=$1
    shift
    (cd "$job" && exec env "$@" "$program" 2>err) &
    live_pid=$!
}

start_job stopped STANDIN_SLEEP=120 STANDIN_SLOW=unattended
wait_for_line stopped "${tab}run-begin${tab}0${tab}unattended${tab}"
# The probe under way, not still being started, when the stop comes.
sleep 0.3
stop_live
[ "$live_status" -eq 143 ] || fail "the stopped job ended with $live_status, not 143"

start_job running STANDIN_SLEEP=120 STANDIN_SLOW=middlebox
wait_for_line running "${tab}run-begin${tab}0${tab}middlebox${tab}"

page_status=0
"$status_program" --html page.html all-ok group-failing stopped running >table.txt 2>&1 ||
    page_status=$?
# The journals as the status program read them: the running job's changes once it is stopped.
for job in all-ok group-failing stopped running; do
    cp "$job/ostrel_ooniprobe_journal" "$job.journal"
done
stop_live
cat table.txt
if [ "$page_status" -ne 0 ] || [ ! -s page.html ]; then
    echo "FAIL: the status program ended with $page_status, page.html not written"
    exit 1
fi

# The page stands alone: nothing of its own runs, nothing comes from the network.
if grep -Eiq '<script|https?:' page.html; then
    fail "the page holds a script or a network address:"
    grep -Eion '<script|https?:[^" ]*' page.html
fi

# Runs the browser on the page, in a window WIDTH pixels wide, with a profile of its own,
# its output to OUT.
browse() {
    out=$1
    width=$2
    shift 2
    profile=$(mktemp -d "$work/profile.XXXXXX")
    if ! HOME=$work timeout -k 5 60 "$browser" --headless --no-sandbox --disable-gpu \
        --disable-dev-shm-usage --disable-quic --no-first-run --disable-background-networking \
        --disable-component-update --disable-sync --user-data-dir="$profile" \
        --window-size="$width,900" "$@" >"$out" 2>"$work/browser.err"; then
        echo "FAIL: $browser did not render the page within 60 s:"
        tail -n 20 "$work/browser.err"
        exit 1
    fi
}

cat page.html "$here/page_probe.html" >probed.html
# What the probe wrote, from the DOM the browser dumped.
rendered() {
    browse "$1.dom" "$2" --dump-dom "file://$work/probed.html"
    sed -n '/<pre id="rendered">/,/<\/pre>/p' "$1.dom" |
        sed 's/.*<pre id="rendered">//; s/<\/pre>.*//; /^$/d' >"$1.txt"
    if [ ! -s "$1.txt" ]; then
        echo "FAIL: the probe reported nothing in a window $2 px wide"
        exit 1
    fi
}
rendered wide 1200
rendered narrow 420
browse /dev/null 1200 --screenshot="$shot" "file://$work/page.html"
[ -s "$shot" ] || fail "no screenshot at $shot"

grep -qx 'resources 0' wide.txt || fail "the page loaded something: $(grep '^resources' wide.txt)"
grep -qx 'scripts 1' wide.txt || fail "scripts other than the probe's ran: $(grep '^scripts' wide.txt)"

# Each job: its place, the state of its row and its timeline, the lines its timeline must and
# must not have.
index=0
while read -r job state lines no_lines; do
    grep -qx "row $index $state" wide.txt ||
        fail "$job: its row is not '$state': $(grep "^row $index " wide.txt || echo none)"
    grep -qx "job $index $state" wide.txt ||
        fail "$job: its timeline is not '$state': $(grep "^job $index " wide.txt || echo none)"
    for line in $(echo "$lines" | tr , ' '); do
        grep -q "^mark $index line\.$line " wide.txt || fail "$job: no $line line"
    done
    for line in $(echo "$no_lines" | tr , ' '); do
        ! grep -q "^mark $index line\.$line " wide.txt || fail "$job: a $line line"
    done

    # The runs of the journal, as the page must draw them: an ended run by its verdict, a run
    # without an end as under way in the running job and as cut short in the others.
    expected=$(awk -F '\t' -v open="$([ "$state" = running ] && echo running || echo interrupted)" '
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
        }' "$job.journal" | sort)
    drawn=$(awk -v i="$index" '$1 == "mark" && $2 == i && $3 ~ /^rect\.run\./ {
                split($3, c, "."); n[c[3]]++ }
            END { for (v in n) print v, n[v] }' wide.txt | sort)
    if [ "$expected" != "$drawn" ]; then
        fail "$job: runs drawn [$(echo "$drawn" | tr '\n' ' ')], journal [$(echo "$expected" | tr '\n' ' ')]"
    fi
    index=$((index + 1))
done <<'EOF'
all-ok        done         start,end       now,eta,stop
group-failing done         start,end       now,eta,stop
stopped       interrupted  start,stop,now  end
running       running      start,now,eta   end,stop
EOF
[ "$(grep -c '^row ' wide.txt)" -eq "$index" ] || fail "$(grep -c '^row ' wide.txt) rows for $index jobs"

# The fleet must show each outcome it has, or the colours below are checked on nothing.
for outcome in ok failed interrupted running; do
    grep -q "^mark [0-9]* rect\.run\.$outcome " wide.txt || fail "no run drawn as $outcome"
done

# Colours: each run painted as the legend says its outcome is, the outcomes told apart, and
# the two that matter most in the colours everyone reads them by.
for outcome in ok failed limit interrupted running; do
    colour=$(awk -v c="$outcome" '$1 == "legend" && $2 == c { print $3 }' wide.txt)
    [ -n "$colour" ] || fail "no legend for $outcome"
    awk -v c="$outcome" -v want="$colour" '$1 == "mark" && $3 == "rect.run." c && $6 != want' \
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

# Every mark drawn within its timeline and telling what it is on hover, at either width.
for width in wide narrow; do
    awk '$1 == "mark" && ($4 != "inside" || $5 != "titled")' "$width.txt" | grep . &&
        fail "marks outside their timeline or without a title in the $width window"
done

# In a narrow window the table scrolls in its own box; the page as a whole does not scroll
# sideways. The table must be wider than the window, or the check proves nothing.
read -r _ scroll_width inner_width table_width <<EOF
$(grep '^viewport ' narrow.txt)
EOF
[ "$scroll_width" -le $((inner_width + 1)) ] ||
    fail "a window $inner_width px wide scrolls sideways to $scroll_width px"
[ "$table_width" -gt "$inner_width" ] ||
    fail "the table ($table_width px) fits the narrow window ($inner_width px): nothing checked"

if [ "$failures" -gt 0 ]; then
    echo "What the browser rendered, 1200 px wide:"
    cat wide.txt
    exit 1
fi
echo "page rendered as the journals say; screenshot: $shot"
