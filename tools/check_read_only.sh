#!/bin/sh
# tools/check_read_only.sh [BUILD_DIR]: the check and the status, which change nothing, link
# nothing that writes the job's files, takes its lock, or takes its signals. Run on an
# unstripped, dynamically linked build (build/dev, the default): nm sees our own definitions
# and the C library's imports by name. The status writes its page and its metrics file (a
# temporary file renamed into place): rename and unlink are its own, and only the check may
# have neither.
set -eu
dir=${1:-build/dev}
status=0
# What the job's write-side units define.
writers='write_job_state_file|lock_job_directory|lock_still_held|install_signal_handling|end_by_signal|take_signal|stop_self|allow_stops|hold_stops|open_journal|journal_start|journal_run_begin|journal_run_end|journal_signal|sync_journal|write_all|write_record|write_progress|flush_record|flush_job_directory|signal_process|signal_each_once|reap_children|start_run|supervise_run|stop_earlier_run'
# What writes to disk, locks, takes or blocks signals, sends them, or starts a process.
common='fsync|fdatasync|flock|ftruncate|sigtimedwait|sigwaitinfo|sigprocmask|sigaction|kill|prctl|setrlimit|posix_spawn|waitpid|write|pwrite|pwrite64'
for program in ostrel_ooniprobe_check ostrel_ooniprobe_status; do
    nm -C --defined-only "$dir/$program" | grep -q 'ostrel::' ||
        { echo "$dir/$program: no symbols of ours (stripped?)" >&2; exit 2; }
    imports=$common
    [ "$program" = ostrel_ooniprobe_check ] && imports="$common|rename|unlink"
    found=$( { nm -C --defined-only "$dir/$program" | grep -Eo "ostrel::($writers)\(" || true
               nm -D --undefined-only "$dir/$program" | awk '{ sub(/@.*/, "", $2); print $2 }' |
                   grep -Ex "$imports" || true; } | sort -u | tr '\n' ' ')
    if [ -n "$found" ]; then
        echo "$program links what only the job may: $found" >&2
        status=1
    else
        echo "$program: links no writer, no lock, no signal taker"
    fi
done
exit $status
