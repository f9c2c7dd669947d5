#!/usr/bin/env bash
# Checks the release archive that `cmake --workflow --preset package` left in the
# build folder: `sha256sum -c` accepts its checksum file; it holds one top folder
# with the entries every release has and everything the project installed (more
# programs and manual pages are welcome), the deploy/ recipes as the source has them; owners, modes and times are normalized;
# its program is the static binary that the tests ran; BUILDINFO names the
# commit and the tools and not the build folder.
# Usage: tools/check_package.sh [BUILD_DIR]   (default build/package)
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

dir=${1:-build/package}
fail() { echo "check_package: $*" >&2; exit 1; }

shopt -s nullglob
sums=("$dir"/*.tar.gz.sha256)
[ ${#sums[@]} -eq 1 ] || fail "$dir: expected one *.tar.gz.sha256, found ${#sums[@]}"
archive=${sums[0]%.sha256}
name=$(basename "$archive" .tar.gz)
(cd "$dir" && sha256sum --check --strict "$name.tar.gz.sha256")

listing=$(tar --list --verbose --numeric-owner --full-time --gzip --file="$archive")
entries=$(tar --list --gzip --file="$archive")

# One top folder; folders and programs 755, the rest 644; owner and group 0;
# one time for every entry; nothing but folders and plain files.
echo "$listing" | awk -v top="$name/" '
    $1 !~ /^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--)$/ { print "mode " $1 ": " $6; bad = 1 }
    $2 != "0/0" { print "owner " $2 ": " $6; bad = 1 }
    NR == 1 { when = $4 " " $5 }
    $4 " " $5 != when { print "time " $4 " " $5 ": " $6; bad = 1 }
    index($6, top) != 1 || NF != 6 { print "outside " top ": " $0; bad = 1 }
    END { exit bad }' || fail "$archive: entries above are not normalized"

expected=(
    "$name/bin/ostrel_ooniprobe"
    "$name/share/man/man1/ostrel_ooniprobe.1"
    "$name/share/doc/ostrel_ooniprobe/README.md"
    "$name/share/doc/ostrel_ooniprobe/BUILDINFO"
    "$name/share/doc/ostrel_ooniprobe/releasing.md"
    "$name/share/ostrel_ooniprobe/deploy/README.md"
    "$name/share/ostrel_ooniprobe/deploy/slurm/lay_out_jobs.sh"
    "$name/share/ostrel_ooniprobe/deploy/slurm/ostrel_array.sbatch"
    "$name/share/ostrel_ooniprobe/deploy/slurm/submit_chain.sh"
    "$name/share/ostrel_ooniprobe/deploy/container/Containerfile"
    "$name/share/ostrel_ooniprobe/deploy/container/Containerfile.minimal"
    "$name/share/ostrel_ooniprobe/deploy/prometheus/ostrel_ooniprobe.rules.yml"
)
# Whatever CPack installed into its staging tree must be in the archive too (a
# later `cmake --install` elsewhere rewrites the manifest: then only the list above).
if [ -f "$dir/install_manifest.txt" ]; then
    while IFS= read -r installed; do
        case "$installed" in
            */"$name"/*) expected+=("$name/${installed#*/"$name"/}") ;;
        esac
    done < "$dir/install_manifest.txt"
fi
for entry in "${expected[@]}"; do
    grep -qxF -- "$entry" <<<"$entries" || fail "$archive: no $entry"
done

tar --extract --to-stdout --gzip --file="$archive" "$name/bin/ostrel_ooniprobe" |
    cmp -s - "$dir/ostrel_ooniprobe" || fail "$archive: bin/ostrel_ooniprobe is not $dir/ostrel_ooniprobe"
case "$(ldd "$dir/ostrel_ooniprobe" 2>&1 || true)" in
    *'not a dynamic executable'*) ;;
    *) fail "$dir/ostrel_ooniprobe is not static" ;;
esac

# The recipes as the source tree has them, the scripts executable.
for recipe in README.md slurm/lay_out_jobs.sh slurm/ostrel_array.sbatch slurm/submit_chain.sh \
    container/Containerfile container/Containerfile.minimal prometheus/README.md \
    prometheus/ostrel_ooniprobe.rules.yml prometheus/ostrel_ooniprobe.rules.test.yml; do
    tar --extract --to-stdout --gzip --file="$archive" "$name/share/ostrel_ooniprobe/deploy/$recipe" |
        cmp -s - "deploy/$recipe" || fail "$archive: share/ostrel_ooniprobe/deploy/$recipe is not deploy/$recipe"
done
for script in lay_out_jobs.sh submit_chain.sh; do
    grep -q -- "^-rwxr-xr-x .* $name/share/ostrel_ooniprobe/deploy/slurm/$script\$" <<<"$listing" ||
        fail "$archive: deploy/slurm/$script is not executable"
done

buildinfo=$(tar --extract --to-stdout --gzip --file="$archive" \
    "$name/share/doc/ostrel_ooniprobe/BUILDINFO")
for key in 'commit' 'source date' 'compiler' 'c library' 'cmake'; do
    grep -q "^$key " <<<"$buildinfo" || fail "BUILDINFO has no \"$key\" line"
done
if commit=$(git rev-parse --verify HEAD 2>/dev/null); then
    grep -q "^commit $commit" <<<"$buildinfo" || fail "BUILDINFO does not name commit $commit"
fi
! grep -qF -- "$(pwd)" <<<"$buildinfo" || fail "BUILDINFO names the build folder"

echo "$listing"
echo "package: $archive is complete and normalized"
