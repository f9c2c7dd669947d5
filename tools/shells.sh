#!/usr/bin/env bash
# Runs tests with /bin/sh as dash, bash and busybox in turn, each in a private mount
# namespace where the shell is bind-mounted over /bin/sh, so that the machine's own stays
# as it is. The job's runs go through /bin/sh, and the shells differ in how they fork,
# redirect and end (busybox's timeout also runs the probe in its own place).
# Usage: tools/shells.sh BUILD_DIR [CTEST_REGEX]   (needs root, unshare, dash, bash, busybox)
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [CTEST_REGEX]}" && pwd)
# The job's own tests (job.*, job/*) beside the signal and job-control ones. The journal's
# need a timeout of their own on the PATH, which busybox's shell never runs: it prefers its own.
regex=${2:-'signal|job_control|^job[./]'}
target=$(readlink -f /bin/sh)
# The stand-in probe is a program of its own, not the job's shell: it keeps dash, from a
# copy that no bind mount below reaches.
private=$(mktemp -d)
trap 'rm -rf "$private"' EXIT
# Reachable by user 65534 too, whom some tests run the job as.
chmod 755 "$private"
cp "$(readlink -f "$(command -v dash)")" "$private/dash"
chmod 755 "$private/dash"
export OSTREL_STANDIN_SHELL="$private/dash"
status=0
for shell in dash bash busybox; do
    path=$(command -v "$shell") || { echo "shells: $shell: not installed" >&2; exit 1; }
    printf '\n=== /bin/sh as %s\n' "$shell"
    # busybox runs as the applet its name says: sh, as it would be installed. Every test
    # runs under each shell: where a shell gives a run another shape, the test says so.
    unshare --mount --propagation private -- bash -c '
        set -e
        mount --bind "$1" "$2"
        cd "$3" && ctest --output-on-failure -j2 -R "$4"' \
        shells "$(readlink -f "$path")" "$target" "$build" "$regex" || status=1
done
exit "$status"
