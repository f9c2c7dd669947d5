#!/usr/bin/env bash
# Builds the last commit a second time, in a fresh clone under another path, with
# another umask and time zone, and checks that the program and the release archive
# come out byte for byte as the first build left them in build/package.
# Usage: tools/check_reproducible.sh   (after `cmake --workflow --preset package`)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
fail() { echo "check_reproducible: $*" >&2; exit 1; }

first=$top/build/package
shopt -s nullglob
archives=("$first"/*.tar.gz)
[ ${#archives[@]} -eq 1 ] || fail "no single archive in $first: run cmake --workflow --preset package first"
archive=$(basename "${archives[0]}")
# The second build is of the commit; the first must be too.
[ -z "$(git status --porcelain --untracked-files=no)" ] || fail "uncommitted changes: commit them, then build the package again"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
second=$work/a/much/longer/path/for/the/second/build
mkdir -p "$(dirname "$second")"
git clone --quiet --no-hardlinks "$top" "$second"
git -C "$second" checkout --quiet --detach "$(git rev-parse HEAD)"

echo "second build in $second (umask 027, TZ=Pacific/Chatham)"
# The package workflow's steps but its tests, which the first build ran: under this umask,
# the tests that run the programs as another user could not.
if ! (cd "$second" && umask 027 && export TZ=Pacific/Chatham && cmake --preset package &&
        cmake --build --preset package && cpack --preset package) >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    fail "the second build failed"
fi

status=0
for file in ostrel_ooniprobe "$archive"; do
    a=$(sha256sum < "$first/$file")
    b=$(sha256sum < "$second/build/package/$file")
    printf '%s  %s\n%s  %s\n' "${a%% *}" "build/package/$file" "${b%% *}" "$second/build/package/$file"
    [ "$a" = "$b" ] || { echo "check_reproducible: $file differs" >&2; status=1; }
done
[ $status -eq 0 ] || exit 1
echo "reproducible: the program and the archive are the same bytes"
