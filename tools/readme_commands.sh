#!/bin/sh
# Runs the README's commands as printed, so that none drifts from the programs. Each fenced
# block that the line before it marks "<!-- runnable: KIND -->" is, by KIND:
#
#   transcript  "$ " lines are commands, the others what they print: the commands run in
#               turn in one shell, in a fresh directory, and what they print must be what
#               the README shows, byte for byte;
#   fleet       each line a command, run in turn in a fresh directory: it must print nothing
#               on standard error and exit 0, or the status its comment names ("exit
#               status N");
#   release     the same, in a directory holding the release archive and its checksum, with
#               a private /opt: only with --release (root), which runs nothing else;
#   ci          commands that .ci/run runs itself: each must be a line of .ci/run.
#
# A fresh directory holds links to the source tree's tools/, deploy/ and tests/ (for the
# stand-in probe), and the programs'
# directory comes first on PATH. The readme_commands test runs this on the built programs;
# .ci/run runs it again with --release after the package workflow.
#
#   tools/readme_commands.sh [BIN_DIR]              (default: build/dev)
#   tools/readme_commands.sh --release PACKAGE_DIR  (the archive and its .sha256 in it)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
me=$top/tools/readme_commands.sh
fail() { echo "readme_commands.sh: $*" >&2; exit 1; }

# Runs the command lines of BLOCK in the working directory, one at a time. With
# "stderr-free", a line that writes to standard error fails too.
run_lines() {
    block=$1 quiet=$2
    while IFS= read -r line; do
        case $line in '' | '#'*) continue ;; esac
        want=0
        case $line in
            *'# '*'exit status '[0-9]*)
                want=${line##*exit status }
                want=${want%%[!0-9]*} ;;
        esac
        status=0
        sh -c "$line" >"$out/stdout" 2>"$out/stderr" </dev/null || status=$?
        if [ "$status" -ne "$want" ]; then
            cat "$out/stdout" "$out/stderr" >&2
            fail "README.md: \"$line\" exited $status, not $want"
        fi
        if [ "$quiet" = stderr-free ] && [ -s "$out/stderr" ]; then
            cat "$out/stderr" >&2
            fail "README.md: \"$line\" wrote to standard error"
        fi
    done <"$block"
}

# A fresh directory for a block, with the source tree's scripts and the stand-in probe.
link_tree() {
    mkdir "$1"
    for part in tools deploy tests; do
        ln -s "$top/$part" "$1/$part"
    done
}

# Inside a private mount namespace: /opt a tmpfs of its own, then the release block.
if [ "${1:-}" = --release-inside ]; then
    package=$2 block=$3 out=$4
    mount -t tmpfs tmpfs /opt
    cd "$package"
    run_lines "$block" any
    exit 0
fi

mode=programs
if [ "${1:-}" = --release ]; then
    mode=release
    shift
    [ $# -eq 1 ] || fail "usage: readme_commands.sh --release PACKAGE_DIR"
    package=$(cd "$1" && pwd)
    [ "$(id -u)" -eq 0 ] || fail "--release needs root (a private /opt)"
else
    bin=$(cd "${1:-$top/build/dev}" && pwd)
    for program in ostrel_ooniprobe ostrel_ooniprobe_check ostrel_ooniprobe_status; do
        [ -x "$bin/$program" ] || fail "$bin/$program: not built"
    done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/readme_commands.XXXXXX")
trap 'rm -rf "$work"' EXIT
out=$work/out
mkdir "$out"

# The blocks, each in a file named after its number and kind.
awk -v dir="$work" '
    /^<!-- runnable: [a-z]+ -->$/ { kind = $3; marked = NR; next }
    marked && marked == NR - 1 && /^```/ { n++; file = sprintf("%s/%02d.%s", dir, n, kind); printf "" >file; inside = 1; next }
    marked && marked == NR - 1 { print "README.md:" NR ": a runnable mark not followed by a fence" >"/dev/stderr"; bad = 1 }
    inside && /^```$/ { inside = 0; close(file); next }
    inside { print >file }
    END { if (inside) { print "README.md: a runnable block not closed" >"/dev/stderr"; bad = 1 } exit bad }
' "$top/README.md" || fail "README.md: cannot read its blocks"

ran=0
for block in "$work"/*.*; do
    [ -f "$block" ] || continue
    kind=${block##*.}
    name=${block##*/}
    case $mode.$kind in
        programs.transcript)
            dir=$work/dir.$name
            link_tree "$dir"
            # The commands in one shell, so that "echo $?" sees the command before it.
            awk '/^\$ / { print "{ " substr($0, 3); print "} 2>&1" }' "$block" >"$out/script"
            grep -v '^\$ ' "$block" >"$out/expected" || true
            (cd "$dir" && PATH=$bin:$PATH sh "$out/script" >"$out/actual" 2>&1 </dev/null) || true
            if ! cmp -s "$out/expected" "$out/actual"; then
                diff -u "$out/expected" "$out/actual" >&2 || true
                fail "README.md: the transcript $name does not print what it shows"
            fi ;;
        programs.fleet)
            dir=$work/dir.$name
            link_tree "$dir"
            (cd "$dir" && PATH=$bin:$PATH run_lines "$block" stderr-free) ;;
        programs.ci)
            sed -e 's/[[:space:]]*#.*//' -e 's/^[[:space:]]*//' "$block" | while IFS= read -r line; do
                [ -n "$line" ] || continue
                sed -e 's/[[:space:]]*#.*//' -e 's/^[[:space:]]*//' "$top/.ci/run" | grep -qxF -- "$line" ||
                    fail "README.md: \"$line\" is not a line of .ci/run, which would run it"
            done ;;
        release.release)
            unshare --mount --propagation private sh "$me" --release-inside "$package" "$block" "$out" ;;
        programs.release | release.*) continue ;;
        *) fail "README.md: $name: no such kind of block" ;;
    esac
    ran=$((ran + 1))
    echo "readme_commands.sh: $name: as printed"
done
[ "$ran" -gt 0 ] || fail "README.md: no runnable block for this mode"
