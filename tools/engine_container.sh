#!/usr/bin/env bash
# Runs jobs of the stand-in probe as containers under a real docker or podman, from the
# minimal image of deploy/container/ (FROM scratch, built here without any registry), as an
# operator would, and checks what the engine reports and what the jobs left.
#
#   tools/engine_container.sh docker|podman [ARCHIVE]
#                                 ARCHIVE: the release archive (default: the one in build/package)
#
# Needs root: it installs the engine's packages and busybox-static if missing, and keeps
# everything of the engine's in a fresh temporary directory: docker gets a dockerd of its
# own (with its own containerd) with its own data root, exec root, socket, pid file and
# configuration, stopped by its process id at the end whatever happens; podman, which has no
# daemon, its own storage, run and temporary directories and configuration. No network, no
# firewall rules, nothing in /etc. About a minute.
set -euo pipefail
name=engine_container.sh
. "$(dirname "$0")/engine_common.sh"

engine=${1:-}
case $engine in
    docker | podman) ;;
    *) echo "usage: engine_container.sh docker|podman [ARCHIVE]" >&2; exit 2 ;;
esac
name="engine_container.sh $engine"
archive=${2:-}
if [ -z "$archive" ]; then
    for a in "$top"/build/package/ostrel_ooniprobe-*-x86_64-linux.tar.gz; do archive=$a; done
fi
[ -f "$archive" ] || die "no release archive ${archive:-in build/package} (cmake --workflow --preset package)"
archive=$(cd "$(dirname "$archive")" && pwd)/$(basename "$archive")
need_root "$engine"
if [ "$engine" = docker ]; then
    install_packages docker.io busybox-static
else
    # runc: the runtime podman is told to use; catatonit: its --init.
    install_packages podman runc catatonit busybox-static
fi

work=$(mktemp -d "/tmp/ostrel-$engine.XXXXXX")
chmod 755 "$work"
image=ostrel_ooniprobe:minimal
poller=

if [ "$engine" = docker ]; then
    export DOCKER_CONFIG=$work/client
    export DOCKER_BUILDKIT=0
    # By its path: another docker client may come first on PATH.
    docker() { /usr/bin/docker -H "unix://$work/docker.sock" "$@"; }
    # The container's processes, by their ids on this machine.
    host_pids() { docker top "$1" -eo pid | tail -n +2 | tr '\n' ' '; }
else
    # podman gives containers limits on open files and processes above this machine's hard limits.
    cat >"$work/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=4096:4096"]
init_path = "/usr/bin/catatonit"
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$work/events.log"
runtime = "runc"
EOF
    export CONTAINERS_CONF=$work/containers.conf
    docker() {
        /usr/bin/podman --root "$work/storage" --runroot "$work/run" --tmpdir "$work/libpod" \
            --storage-driver overlay "$@"
    }
    host_pids() { docker top "$1" hpid | tail -n +2 | tr '\n' ' '; }
fi

cleanup() {
    local status=$?
    set +e
    if [ -n "$poller" ]; then kill "$poller" 2>/dev/null; fi
    if [ "$engine" = podman ] || [ -S "$work/docker.sock" ]; then
        local c
        for c in $(docker ps -aq 2>/dev/null); do docker rm -f "$c" >/dev/null 2>&1; done
    fi
    if [ "$engine" = docker ]; then
        # dockerd stops the containerd it started.
        kill_by_pid_file "$work/dockerd.pid" dockerd
    else
        docker rmi -a -f >/dev/null 2>&1
    fi
    # Whatever the engine left mounted under its directories (dockerd its network namespace).
    local m
    for m in $(awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r); do
        umount "$m" 2>/dev/null
    done
    if [ "$status" != 0 ] || [ "$failures" != 0 ] || [ "${KEEP:-}" = 1 ]; then
        if [ -f "$work/dockerd.log" ]; then
            printf '\n--- last lines of %s\n' "$work/dockerd.log"
            tail -n 30 "$work/dockerd.log"
        fi
        echo "files kept in $work"
    elif ! grep -q " $work/" /proc/mounts; then
        rm -rf "$work"
    else
        echo "$work: still mounted, left in place"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- The engine ----------------------------------------------------------------------
if [ "$engine" = docker ]; then
    echo '{}' >"$work/daemon.json"
    /usr/sbin/dockerd --data-root "$work/data" --exec-root "$work/exec" \
        -H "unix://$work/docker.sock" --pidfile "$work/dockerd.pid" --config-file "$work/daemon.json" \
        --iptables=false --ip6tables=false --bridge=none >"$work/dockerd.log" 2>&1 &
    daemon_up() { docker version >/dev/null 2>&1; }
    if ! wait_for 60 "dockerd" daemon_up; then
        tail -n 20 "$work/dockerd.log"
        die "dockerd did not start (its log above)"
    fi
    say "docker $(docker version --format '{{.Server.Version}}') up in $work, storage driver $(docker info --format '{{.Driver}}')"
else
    say "podman $(docker version --format '{{.Client.Version}}') in $work"
fi

# --- The minimal image -------------------------------------------------------------------
mkdir "$work/context"
cp "$top/deploy/container/Containerfile.minimal" /bin/busybox "$archive" "$work/context/"
docker build --quiet --network=none --build-arg RELEASE="$(basename "$archive" .tar.gz)" \
    -f "$work/context/Containerfile.minimal" -t "$image" \
    "$work/context" >"$work/build.log" 2>&1 || { cat "$work/build.log"; die "the minimal image did not build"; }
check "the minimal image has /bin/sh and timeout" \
    eval 'docker run --rm --network=none --entrypoint /bin/sh "$image" -c "timeout 1 true" >/dev/null 2>&1'

resumable=no
bin=$(tar -tzf "$archive" | grep '/bin/ostrel_ooniprobe$')
mkdir "$work/bin"
tar -xzf "$archive" -C "$work/bin" "$bin"
if build_resumes "$work/bin/$bin"; then resumable=yes; fi

# --- Helpers -------------------------------------------------------------------------
# job NAME SETTINGS [--state]: a fresh job directory; prints its path.
job() {
    "$top/tools/lay_out_job.sh" ${3:+"$3"} "$work/$1" "$2"
    echo "$work/$1"
}
# start NAME DIR [DOCKER RUN OPTIONS...]: a detached container of the job in DIR.
start() {
    local container=$1 dir=$2
    shift 2
    docker run -d --name "$container" --network=none -v "$dir:/job" "$@" "$image" >/dev/null
}
exit_status() { docker wait "$1"; }
running() { [ "$(docker inspect --format '{{.State.Running}}' "$1")" = true ]; }
none_alive() {
    local p
    for p in $1; do [ ! -d "/proc/$p" ] || return 1; done
}
all_stopped() { # PIDS: each in state T (stopped)
    local p
    for p in $1; do [ "$(cut -d' ' -f3 "/proc/$p/stat" 2>/dev/null)" = T ] || return 1; done
}
ms_now() { date +%s%3N; }

# --- A completed job, as a user of its own ---------------------------------------------------
say "a job \"1 1 2\" run to its end as user 1000, owner of the job directory"
dir=$(job done "1 1 2")
chown -R 1000:1000 "$dir"
start done "$dir" --user 1000:1000
status=$(exit_status done)
check "exit status 0 ($status)" [ "$status" = 0 ]
check "all records, six runs" job_completed "$dir" 6
check "the records belong to the job directory's owner" \
    eval '[ "$(stat -c %u:%g "$dir/progress" "$dir/ostrel_ooniprobe_out0" | sort -u)" = 1000:1000 ]'
check "nothing on standard error" eval '[ -z "$(docker logs done 2>&1)" ]'

# --- stop in a run and in a pause -------------------------------------------------
stop_case() { # NAME WHERE SETTINGS READY-TEST [OPTIONS]
    local container=$1 where=$2 settings=$3 ready=$4
    shift 4
    say "$engine stop in a $where${*:+ ($*)}"
    local dir
    dir=$(job "$container" "$settings")
    start "$container" "$dir" -e STANDIN_SIGNALS=1 "$@"
    if ! wait_for 60 "the $where" "$ready" "$dir"; then
        fail "the job never reached its $where: $(ls "$dir")"
        return
    fi
    local pids before after status
    pids=$(host_pids "$container")
    before=$(ms_now)
    docker stop "$container" >/dev/null
    after=$(ms_now)
    status=$(exit_status "$container")
    check "143 in $((after - before)) ms" eval '[ "$status" = 143 ] && [ $((after - before)) -lt 2000 ]'
    check "the message" eval '[ "$(docker logs "$container" 2>&1)" = "ostrel_ooniprobe: stopped by SIGTERM" ]'
    check "nothing left of the job's $(echo $pids | wc -w) processes" none_alive "$pids"
    check "no result, no report, progress 0.0" eval 'job_stopped "$dir" && holds "$dir/progress" 0.0'
}
in_run() { [ -s "$1/standin.pid" ]; }
in_pause() { has_lines "$1/runs.log" 6; }
stop_case stop-run run "1 1 1" in_run -e STANDIN_SLEEP=120
stop_case stop-pause pause "1 1 60" in_pause
stop_case stop-init run "1 1 1" in_run -e STANDIN_SLEEP=120 --init

# --- The stop timeout, with a probe slow to end -------------------------------------------
# slow_stop NAME TIMEOUT EXPECTED-STATUS: a run whose probe ignores SIGTERM, stopped with
# TIMEOUT seconds before the runtime's SIGKILL.
slow_stop() {
    local container=$1 timeout=$2 expected=$3
    say "$engine stop -t $timeout in a run whose probe ignores SIGTERM"
    local dir before after status
    dir=$(job "$container" "1 1 1")
    start "$container" "$dir" -e STANDIN_SLEEP=120 -e STANDIN_SIGNALS=ignore-term
    if ! wait_for 60 "the run" in_run "$dir"; then
        fail "the run never started: $(ls "$dir")"
        return
    fi
    before=$(ms_now)
    docker stop -t "$timeout" "$container" >/dev/null
    after=$(ms_now)
    status=$(exit_status "$container")
    if [ "$expected" = 143 ]; then
        check "143 in $((after - before)) ms, the run killed after the program's 5 s grace, the message" \
            eval '[ "$status" = 143 ] && [ $((after - before)) -ge 5000 ] && [ "$(docker logs "$container" 2>&1)" = "ostrel_ooniprobe: stopped by SIGTERM" ]'
    else
        check "$status in $((after - before)) ms: the runtime killed the program before its grace, no message" \
            eval '[ "$status" = 137 ] && [ -z "$(docker logs "$container" 2>&1)" ]'
    fi
}
slow_stop slow-10 10 143
slow_stop slow-2 2 137

# --- kill -s TSTP, then -s CONT, in a run ------------------------------------------------
# tstp_case NAME EXPECTED [OPTIONS]: EXPECTED "suspended" or "not suspended".
tstp_case() {
    local container=$1 expected=$2
    shift 2
    say "$engine kill -s TSTP then -s CONT in a run of 3 s${*:+ ($*)}: $expected"
    local dir
    dir=$(job "$container" "0 1 0")
    start "$container" "$dir" -e STANDIN_SLEEP=3 -e STANDIN_SLOW=im -e STANDIN_SIGNALS=1 "$@"
    if ! wait_for 60 "the run" in_run "$dir"; then
        fail "the run never started: $(ls "$dir")"
        return
    fi
    # All but the container's PID 1: the program, when it is PID 1, cannot stop itself (the
    # kernel ignores a stop signal that a namespace's init sends itself); an init.
    local first pids status
    first=$(docker inspect --format '{{.State.Pid}}' "$container")
    pids=$(host_pids "$container" | tr ' ' '\n' | grep -vx "$first" | tr '\n' ' ')
    # Nor busybox's timeout watcher: alone in a session of its own, it is not the run's,
    # and sleeps until the hour or until its probe has ended.
    local p kept=
    for p in $pids; do
        if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = timeout ] &&
            [ "$(cut -d' ' -f6 "/proc/$p/stat" 2>/dev/null)" = "$p" ]; then
            continue
        fi
        kept="$kept $p"
    done
    pids=$kept
    docker kill -s TSTP "$container" >/dev/null
    if [ "$expected" = suspended ]; then
        if wait_for 10 "the stop" all_stopped "$pids"; then
            pass "every process of the run stopped"
        else
            fail "every process of the run stopped"
            for p in $first $pids; do say "    $(cut -d' ' -f1-5 "/proc/$p/stat" 2>&1)"; done
        fi
        sleep 4
        check "the run stopped: not ended 4 s later" \
            eval '[ "$(lines "$dir/runs.log")" = 0 ] && all_stopped "$pids"'
        docker kill -s CONT "$container" >/dev/null
        status=$(exit_status "$container")
        check "resumed: exit status 0 ($status), all records" eval '[ "$status" = 0 ] && job_completed "$dir" 6'
    else
        status=$(exit_status "$container")
        check "the job went on and completed unsuspended: exit status 0 ($status), all records" \
            eval '[ "$status" = 0 ] && job_completed "$dir" 6 && ! grep -q CONT "$dir/signals.log" 2>/dev/null'
    fi
}
tstp_case tstp suspended
if [ "$engine" = docker ]; then
    tstp_case tstp-init suspended --init
else
    tstp_case tstp-init "not suspended" --init
fi

# --- pause and unpause in a run ---------------------------------------------------
say "$engine pause and unpause in a run of 2 s"
dir=$(job frozen "0 1 0")
start frozen "$dir" -e STANDIN_SLEEP=2 -e STANDIN_SLOW=im -e STANDIN_SIGNALS=1
if wait_for 60 "the run" in_run "$dir"; then
    docker pause frozen >/dev/null
    check "paused" eval '[ "$(docker inspect --format "{{.State.Paused}}" frozen)" = true ]'
    sleep 3
    check "frozen: the run not ended 3 s later" eval '[ "$(lines "$dir/runs.log")" = 0 ]'
    docker unpause frozen >/dev/null
    status=$(exit_status frozen)
    check "thawed: exit status 0 ($status), all records" eval '[ "$status" = 0 ] && job_completed "$dir" 6'
else
    fail "the run never started: $(ls "$dir")"
fi

# --- Killed and started again ---------------------------------------------------------------
if [ "$resumable" = yes ]; then
    say "$engine kill in a pause of a resumable job, then $engine start"
    dir=$(job again "2 2 3" --state)
    start again "$dir"
    watch_values "$dir/progress" "$work/progress.seen"
    if wait_for 60 "progress 0.200000 (the second pause)" holds "$dir/progress" 0.200000; then
        docker kill again >/dev/null
        status=$(exit_status again)
        check "killed: 137 ($status)" [ "$status" = 137 ]
        docker start again >/dev/null
        status=$(exit_status again)
        stop_watching "$dir/progress" "$work/progress.seen"
        check "started again: exit status 0 ($status), all records" \
            eval '[ "$status" = 0 ] && job_completed "$dir" 12'
        check "no run again: the first cycle's six runs saw 0.0, the second's 0.400000" \
            eval '[ "$(grep -c "progress=0.0$" "$dir/runs.log")" = 6 ] && [ "$(grep -c "progress=0.400000$" "$dir/runs.log")" = 6 ]'
        check "progress never went back ($(tr '\n' ' ' <"$work/progress.seen"))" \
            never_back "$work/progress.seen"
        before=$(snapshot "$dir")
        docker start again >/dev/null
        status=$(exit_status again)
        check "started once more on the done state: exit status 0 ($status), nothing changed" \
            eval '[ "$status" = 0 ] && [ "$(snapshot "$dir")" = "$before" ]'
    else
        fail "the job never reached its second pause: $(ls "$dir")"
    fi
    if [ -n "$poller" ]; then kill "$poller" 2>/dev/null || true; poller=; fi
else
    fail "a container killed and started again with a state file: this build does not keep ostrel_ooniprobe_state (a trial job left it empty)"
fi

if [ "$failures" != 0 ]; then
    say "$name: $failures failed"
    exit 1
fi
say "$name: all passed"
