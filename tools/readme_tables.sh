#!/bin/sh
# Writes the status tables that the README and doc/status_tables.md show: a fleet of fifteen
# jobs in every state as ostrel_ooniprobe_status prints it on a terminal 80 and 160 columns
# wide, from the status's own formatting (tests/status_fleet_tables.cpp, at a fixed time).
# With --check it writes nothing and fails if either file differs from what it would write:
# the readme_tables test runs it so, so that the tables cannot drift from the program.
#
#   tools/readme_tables.sh [--check] [STATUS_FLEET_TABLES]
#                          (default: build/dev/tests/status_fleet_tables)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
check=no
if [ "${1:-}" = --check ]; then
    check=yes
    shift
fi
program=${1:-$top/build/dev/tests/status_fleet_tables}
[ -x "$program" ] || { echo "readme_tables.sh: $program: not built" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/readme_tables.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$program" 80 >"$work/80"
"$program" 160 >"$work/160"
fence='```'

# The README: the 80-column table between its two markers.
begin='<!-- The status table at 80 columns: written by tools/readme_tables.sh -->'
end='<!-- The end of the table -->'
grep -qxF "$begin" "$top/README.md" && grep -qxF "$end" "$top/README.md" ||
    { echo "readme_tables.sh: README.md: no lines \"$begin\" and \"$end\"" >&2; exit 2; }
awk -v begin="$begin" -v end="$end" -v fence="$fence" -v table="$work/80" '
    $0 == begin {
        print; print fence
        while ((getline line < table) > 0) print line
        print fence
        skip = 1; next
    }
    $0 == end { skip = 0 }
    !skip { print }' "$top/README.md" >"$work/README.md"

{
    echo "# The status table at 80 and 160 columns"
    echo
    echo "Written by \`tools/readme_tables.sh\` from a fleet of fifteen jobs in every state"
    echo "(\`tests/status_fleet_tables.cpp\`), as \`ostrel_ooniprobe_status\` prints it on a terminal"
    echo "that wide, colour aside; the \`readme_tables\` test fails when the program would print"
    echo "otherwise. As the width shrinks, columns give way in the order the manual page gives"
    echo "under COLUMNS, and NEXT takes what is left; on a pipe, and with \`--wide\`, the table"
    echo "has every column and every text whole."
    echo
    echo "## 80 columns"
    echo
    echo "$fence"
    cat "$work/80"
    echo "$fence"
    echo
    echo "## 160 columns"
    echo
    echo "$fence"
    cat "$work/160"
    echo "$fence"
} >"$work/status_tables.md"

if [ "$check" = yes ]; then
    status=0
    for file in README.md doc/status_tables.md; do
        if ! cmp -s "$work/${file##*/}" "$top/$file"; then
            echo "readme_tables.sh: $file is not what the status prints now; run tools/readme_tables.sh:" >&2
            diff -u "$top/$file" "$work/${file##*/}" >&2 || true
            status=1
        fi
    done
    exit "$status"
fi
cp "$work/README.md" "$top/README.md"
cp "$work/status_tables.md" "$top/doc/status_tables.md"
