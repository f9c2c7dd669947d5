#!/usr/bin/env bash
# Cuts the power of a real Linux kernel in the middle of short resumable jobs, and after
# their end, and checks what each cut left on the disk and what the next start made of it.
#
#   tools/power_cut.sh [--seed N] [--keep] BUILD_DIR
#
# BUILD_DIR holds the static release build's ostrel_ooniprobe (build/release). --seed N
# gives the same draw of cuts as a run that printed that seed; --keep keeps the temporary
# directory (images, consoles, dumps). POWER_CUT_KERNEL_DEB=FILE takes that kernel package
# instead of downloading one; POWER_CUT_SECONDS (default 240) is how long the cuts may go
# on, after which each file system gets its last boot and no new cut.
#
# The machine: Debian's kernel (the linux-image-*-amd64 that linux-image-amd64 depends on,
# fetched with apt-get download and unpacked with dpkg-deb -x into the temporary
# directory, never installed) booted by qemu-system-x86_64 with a small initramfs: a
# static busybox, the modules for virtio disks and for the file system under test (taken
# with their dependencies from the modules.dep that busybox's depmod writes beside them),
# the program, the stand-in probe, and tools/power_cut_guest.sh as process 1. The disk is
# a raw image per file system, made on the host: XFS, ext4 mounted with noauto_da_alloc,
# ext4 with its defaults, and btrfs (left out, and said so, if its modules do not load).
# It is attached with cache=none, so that what the guest's kernel has handed to its disk
# is in the image and what it still holds in its own memory is not: SIGKILL of the
# emulator is a power cut as the guest's kernel sees it. cache=none needs O_DIRECT where
# the images live; the first of $TMPDIR, /var/tmp and BUILD_DIR that has it holds them,
# and with none the images are attached with cache=writeback, said so (the host keeps
# what the emulator wrote either way; only the host's own crash would tell them apart).
# KVM is used when a short boot under it reaches process 1 (where /dev/kvm exists but a
# Debian kernel hangs under it, that boot times out); software emulation otherwise, about
# 5 s a boot. Each file system runs in an emulator of its own, all at once: about 12 s a
# cut under software emulation, three minutes in all on a machine with a core per emulator.
#
# A cut: boot k lays out job k in a directory of its own (the stand-in probe, settings
# "1 2 1", an empty state file and an empty journal), makes the layout durable with sync
# and starts the job; the guest prints a line on the serial console as the job begins and
# as it exits. The host SIGKILLs the emulator at a drawn instant: cuts 2, 6, 10... 0-3 s
# after the job's beginning (mid-job, or just after its end; a job takes about 3 s), the
# others 0-5 s after its exit. The draw of file system i (from 0, in the order below)
# follows bash's RANDOM seeded with the seed plus i: the same seed gives the same draw,
# though the guest's own timing varies from run to run.
# Boot k+1 then, before any start: dumps the files of job k (base64 on the console) as
# the cut left them; starts job k until it exits 0 (at most 5 starts) and dumps it again;
# dumps job k-1, which boot k finished, as cut k left it; then lays out and cuts job k+1.
# A last boot per file system only finishes its last job and powers off.
#
# What is asserted, per cut (the failure's kind in brackets):
#   - the state is whole: the empty file laid out, or a state that parses (its first line,
#     its done line, its end line), never a part of one [state damaged];
#   - a done state only beside whole records: result_0.dat "0", the report
#     "1.00;x86_64-pc-linux-gnu\n0;MS\n", progress "1.0" [lost records beside a done state];
#   - the journal is not behind the state: a done state has the journal's done line, and
#     every run the state counts has its run-end line [journal behind the state];
#   - a job seen to exit 0 before the cut left a done state [exit 0 not durable];
#   - after the restarts: exit 0, a done state, every record byte-exact, the report's
#     elapsed time that of the journal's last done line [not whole after the restarts];
#   - a job that exited 0 at the boot before keeps those records byte for byte through
#     this cut [records lost after exit 0].
# It exits 1 on any failure, naming the file system, the cut, the seed and what was seen.
#
# What a cut does not model: a disk that loses its own volatile write cache (here what
# the emulator has written stays, flushed or not, so a file system that forgets to flush
# its disk's cache passes), a disk that reorders or tears its writes, a controller that
# lies about a flush, and a network file system's server.
set -euo pipefail
name=power_cut.sh
top=$(cd "$(dirname "$0")/.." && pwd)

die() {
    printf '%s: %s\n' "$name" "$*" >&2
    exit 1
}
say() { printf '%s\n' "$*"; }

seed='' keep=no
while [ $# -gt 0 ]; do
    case $1 in
        --seed) seed=${2:?--seed needs a number}; shift 2 ;;
        --keep) keep=yes; shift ;;
        --) shift; break ;;
        -*) die "unknown option $1" ;;
        *) break ;;
    esac
done
[ $# = 1 ] || { echo "usage: $name [--seed N] [--keep] BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd) || die "$1: no such directory"
program=$build/ostrel_ooniprobe
[ -x "$program" ] || die "$build: no ostrel_ooniprobe (cmake --workflow --preset release)"
case "$(ldd "$program" 2>&1 || true)" in
    *'not a dynamic executable'*) ;;
    *) die "$program is not static: the guest has no C library (build the release preset)" ;;
esac
busybox=/bin/busybox
case "$(ldd "$busybox" 2>&1 || true)" in
    *'not a dynamic executable'*) ;;
    *) die "$busybox is missing or not static (install busybox-static)" ;;
esac
for command in qemu-system-x86_64 mkfs.xfs mkfs.ext4 mkfs.btrfs apt-get apt-cache dpkg-deb; do
    command -v "$command" >/dev/null ||
        die "no $command (install qemu-system-x86, xfsprogs, e2fsprogs, btrfs-progs)"
done
if [ -z "$seed" ]; then seed=$(((${EPOCHREALTIME/./} ^ $$) % 1000000)); fi
[[ $seed =~ ^[0-9]+$ ]] || die "--seed takes a whole number, not $seed"
budget=${POWER_CUT_SECONDS:-240}
began=$SECONDS

lanes_pids=() probing=no work=
cleanup() {
    local status=$? pid file
    set +e
    # Each lane ends the emulator it has going, by its process id, as it takes SIGTERM;
    # then any emulator a lane wrote down and did not see end, and the KVM probe's.
    for pid in "${lanes_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${lanes_pids[@]}"; do wait "$pid" 2>/dev/null; done
    if [ -n "$work" ]; then
        for file in "$work"/*/qemu.pid; do
            [ -f "$file" ] && kill -KILL "$(cat "$file")" 2>/dev/null
        done
    fi
    [ "$probing" = yes ] && kill -KILL "$!" 2>/dev/null
    if [ -z "$work" ]; then
        :
    elif [ "$keep" = yes ]; then
        say "files kept in $work"
    else
        rm -rf "$work"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# --- Where the images live: O_DIRECT wanted, for cache=none ---------------------------
cache=none
for base in "${TMPDIR:-/tmp}" /var/tmp "$build"; do
    if [ ! -d "$base" ] || [ ! -w "$base" ]; then continue; fi
    work=$(mktemp -d "$base/ostrel-power-cut.XXXXXX")
    dd if=/dev/zero of="$work/direct" bs=4096 count=1 oflag=direct 2>/dev/null && break
    rm -rf "$work"
    work=
done
if [ -z "$work" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-power-cut.XXXXXX")
    cache=writeback
    say "O_DIRECT works in none of ${TMPDIR:-/tmp}, /var/tmp, $build: the images are attached"
    say "with cache=writeback instead of cache=none (the host keeps what the emulator wrote"
    say "either way, so the guest's power cut is the same; a crash of the host is not modelled)"
fi
rm -f "$work/direct"

say "power cuts: seed $seed (again with: $name --seed $seed $1)"

# --- The kernel: Debian's, unpacked here, never installed ----------------------------
kroot=$work/kernel
mkdir "$kroot"
deb=${POWER_CUT_KERNEL_DEB:-}
if [ -z "$deb" ]; then
    package=$(apt-cache depends linux-image-amd64 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-.*-amd64$/ { print $2; exit }')
    if [ -z "$package" ]; then
        apt-get update -q >/dev/null || die "apt-get update failed"
        package=$(apt-cache depends linux-image-amd64 2>/dev/null |
            awk '$1 == "Depends:" && $2 ~ /^linux-image-.*-amd64$/ { print $2; exit }')
    fi
    [ -n "$package" ] || die "apt-cache depends linux-image-amd64 names no kernel package"
    (cd "$kroot" && apt-get download -q -o APT::Sandbox::User=root "$package" >/dev/null) ||
        die "apt-get download $package failed"
    deb=$(echo "$kroot"/*.deb)
fi
[ -f "$deb" ] || die "no kernel package at $deb"
dpkg-deb -x "$deb" "$kroot/root" || die "dpkg-deb -x $deb failed"
kernel=$(echo "$kroot"/root/boot/vmlinuz-*)
[ -f "$kernel" ] || die "$deb holds no /boot/vmlinuz-*"
kver=${kernel##*/vmlinuz-}
moddir=$kroot/root/lib/modules/$kver
"$busybox" depmod -b "$kroot/root" "$kver" || die "depmod of $kver failed"
rm -f "$kroot"/*.deb
say "kernel $kver from ${deb##*/}"

# --- The initramfs ------------------------------------------------------------------
initrd=$work/initrd
mkdir -p "$initrd"/bin "$initrd"/lib/modules "$initrd"/opt
cp "$busybox" "$initrd/bin/busybox"
ln -s busybox "$initrd/bin/sh"
cp "$top/tools/power_cut_guest.sh" "$initrd/init"
cp "$program" "$initrd/opt/ostrel_ooniprobe"
cp "$top/tests/fixtures/standin_probe.sh" "$initrd/opt/standin_probe.sh"
chmod 755 "$initrd/init" "$initrd/opt/ostrel_ooniprobe" "$initrd/opt/standin_probe.sh"
# Each module after what it depends on, in a line "GROUPS FILE": loaded by a guest whose
# file system is one of GROUPS (a comma-separated list; "all": every guest). libcrc32c
# wants a crc32c, which modules.dep does not name: crc32c_generic comes first.
order=$initrd/lib/modules/order
: >"$order"
add_module() { # GROUP PATH (relative to the modules' directory)
    local group=$1 path=$2 file=${2##*/} dependency
    [ -f "$moddir/$path" ] || die "$kver has no $path"
    # shellcheck disable=SC2013 # a line of module paths, one word each
    for dependency in $(awk -v m="$path:" '$1 == m { $1 = ""; print }' "$moddir/modules.dep"); do
        add_module "$group" "$dependency"
    done
    if grep -q " $file\$" "$order"; then
        sed -i "s|^\([^ ]*\) $file\$|\1,$group $file|" "$order"
    else
        cp "$moddir/$path" "$initrd/lib/modules/"
        echo "$group $file" >>"$order"
    fi
}
add_module all kernel/crypto/crc32c_generic.ko
add_module all kernel/drivers/virtio/virtio_pci.ko
add_module all kernel/drivers/block/virtio_blk.ko
add_module xfs kernel/fs/xfs/xfs.ko
add_module ext4 kernel/fs/ext4/ext4.ko
add_module btrfs kernel/fs/btrfs/btrfs.ko
(cd "$initrd" && find . | "$busybox" cpio -o -H newc >"$work/initrd.cpio" 2>/dev/null) ||
    die "cpio of the initramfs failed"
say "initramfs: busybox, $(wc -l <"$order") modules, ${program#"$top"/}"

# --- The emulator ---------------------------------------------------------------------
accel=tcg cpu=max
# The guest, in the background: its serial console to CONSOLE, the emulator's own messages
# to CONSOLE.qemu, its process id to PIDFILE; IMAGE its disk (none if empty); APPEND the
# orders for the guest on the kernel's command line.
start_qemu() { # CONSOLE PIDFILE IMAGE APPEND
    local image_args=()
    if [ -n "$3" ]; then
        # shellcheck disable=SC2054 # qemu's own commas
        image_args=(-drive "file=$3,format=raw,if=none,id=disk,cache=$cache,aio=threads"
            -device virtio-blk-pci,drive=disk)
    fi
    qemu-system-x86_64 -nodefaults -no-user-config -machine pc -accel "$accel" -cpu "$cpu" \
        -m 256 -smp 1 -display none -no-reboot \
        -kernel "$kernel" -initrd "$work/initrd.cpio" \
        -append "console=ttyS0 loglevel=1 panic=-1 $4" \
        -serial "file:$1" "${image_args[@]}" </dev/null >"$1.qemu" 2>&1 &
    echo $! >"$2"
}

# A sleep without a process of its own: a read that times out on a FIFO nobody writes.
mkfifo "$work/tick"
exec 9<>"$work/tick"
pause() { read -r -t "$1" -u 9 || true; }
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

# waits for the console to hold TEXT, the emulator ending or SECONDS: 0, 1 ended, 2 late
wait_console() { # CONSOLE TEXT PID SECONDS
    local deadline=$(($(now_ms) + $4 * 1000))
    while :; do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        kill -0 "$3" 2>/dev/null || { grep -qF -- "$2" "$1" 2>/dev/null && return 0; return 1; }
        [ "$(now_ms)" -lt "$deadline" ] || return 2
        pause 0.05
    done
}

if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
    probe_console=$work/kvm-probe.console
    accel=kvm cpu=host
    probing=yes
    start_qemu "$probe_console" "$work/kvm-probe.pid" "" ""
    probe_pid=$(cat "$work/kvm-probe.pid")
    probe_began=$(now_ms)
    if wait_console "$probe_console" PC-HELLO "$probe_pid" 15; then
        say "KVM: a probe boot reached process 1 in $(($(now_ms) - probe_began)) ms: KVM"
    else
        accel=tcg cpu=max
        say "KVM: a probe boot under /dev/kvm did not reach process 1 in 15 s: software emulation"
    fi
    kill -KILL "$probe_pid" 2>/dev/null || true
    wait "$probe_pid" 2>/dev/null || true
    probing=no
else
    say "KVM: no usable /dev/kvm: software emulation"
fi

# --- What a dump holds, and the checks -------------------------------------------------
# Splits a console into OUT/SECTION/FILE (decoded), OUT/SECTION/.other (other entries),
# OUT/SECTION/.dumped (the dump was whole), OUT/SECTION/.garbled (a file whose bytes are
# not the size the guest gave), OUT/restarts (the starts' exit statuses in order).
split_console() { # CONSOLE OUT
    mkdir -p "$2"
    tr -d '\r' <"$1" | awk -v out="$2" '
        /^PC-DUMP / { section = out "/" $2; system("mkdir -p " section); file = ""; next }
        /^PC-NODIR / { system("mkdir -p " out "/" $2); print "" > (out "/" $2 "/.nodir"); next }
        /^PC-FILE / {
            file = section "/" $2 ".b64"; printf "" > file; print $3 > (section "/" $2 ".size")
            close(section "/" $2 ".size"); next
        }
        /^PC-EOF$/ { if (file != "") close(file); file = ""; next }
        /^PC-OTHER / { print $2, $3 >> (section "/.other"); next }
        /^PC-DUMPED / { print "" > (out "/" $2 "/.dumped"); next }
        /^PC-RESTART / { print $3 >> (out "/restarts"); next }
        file != "" { print >> file }
    '
    local b64 file
    for b64 in "$2"/*/*.b64; do
        [ -f "$b64" ] || continue
        file=${b64%.b64}
        if ! base64 -d <"$b64" >"$file" 2>/dev/null || [ "$(wc -c <"$file")" != "$(cat "$file.size")" ]; then
            echo "${file##*/}" >>"${file%/*}/.garbled"
        fi
        rm -f "$b64" "$file.size"
    done
}

# What a file holds, shown in a line: its size and its first bytes, escaped.
shown() { # FILE
    if [ ! -e "$1" ]; then
        echo "absent"
        return
    fi
    printf '%s bytes "' "$(wc -c <"$1")"
    head -c 64 "$1" | od -An -v -c -w64 | awk '{
        for (i = 1; i <= length($0); i += 4) {
            c = substr($0, i, 4); sub(/^ +/, "", c); printf "%s", (c == "" ? " " : c)
        } }'
    printf '"'
}

report_re=$'^1\\.00;x86_64-pc-linux-gnu\n0;[0-9]+\n$'
# Sets state_kind (empty, whole, damaged), state_done, state_runs.
read_state() { # FILE
    state_kind=damaged state_done=no state_runs=0
    local file=$1 text done_word cycles runs
    [ -f "$file" ] || return 0
    if [ ! -s "$file" ]; then
        state_kind=empty
        return 0
    fi
    [ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" = '\n' ] || return 0
    [ "$(tr -d '\000' <"$file" | wc -c)" = "$(wc -c <"$file")" ] || return 0
    text=$(cat "$file")
    [[ $(head -n 1 <<<"$text") =~ ^ostrel_ooniprobe\ state\ [0-9]+$ ]] || return 0
    [ "$(tail -n 1 <<<"$text")" = end ] || return 0
    done_word=$(awk '$1 == "done" { print $2 }' <<<"$text")
    cycles=$(awk '$1 == "cycles_done" { print $2 }' <<<"$text")
    runs=$(awk '$1 == "runs_done" { print $2 }' <<<"$text")
    [[ $done_word =~ ^(yes|no)$ && $cycles =~ ^[0-9]+$ && $runs =~ ^[0-9]+$ ]] || return 0
    state_kind=whole state_done=$done_word state_runs=$((cycles * 6 + runs))
}
records_whole() { # DIR
    local report
    printf 0 | cmp -s - "$1/result_0.dat" && printf 1.0 | cmp -s - "$1/progress" || return 1
    [ -f "$1/ostrel_ooniprobe_out0" ] || return 1
    report=$(tr -d '\000' <"$1/ostrel_ooniprobe_out0"; echo x)
    report=${report%x}
    [[ $report =~ $report_re ]] && [ "${#report}" = "$(wc -c <"$1/ostrel_ooniprobe_out0")" ]
}
records_seen() { # DIR
    local f
    for f in result_0.dat ostrel_ooniprobe_out0 progress; do
        printf '%s %s; ' "$f" "$(shown "$1/$f")"
    done
}
journal_whole_lines() { # FILE EVENT
    [ -f "$1" ] || return 0
    awk -F'\t' -v e="$2" '$3 == e && $NF == "." { print }' "$1"
}
# The runs of the job with a whole run-end line, each cycle and group once.
journal_runs() { # FILE
    journal_whole_lines "$1" run-end | awk -F'\t' '$6 != "stopped" { print $4, $5 }' | sort -u | wc -l
}

# --- One file system's cuts ------------------------------------------------------------
# fail KIND TEXT: one failure of the current cut.
fail() {
    echo "$1" >>"$lane/failures"
    say "FAILED: $fs cut $cut (seed $seed): $1: $2" >>"$lane/failed.txt"
}

check_cut() { # the dumps of boot k+1 on cut k: OUT holds them
    local out=$1 job=$2 exited=$3 before after
    before=$out/before after=$out/after
    if [ ! -f "$before/.dumped" ]; then
        fail guest "boot $((cut + 1)) did not dump $job (console: $(tail -n 3 "$out/../console.$((cut + 1))" | tr -d '\r' | tr '\n' '|'))"
        return
    fi
    if [ -f "$before/.garbled" ] || [ -f "$after/.garbled" ]; then
        fail guest "the console garbled $(cat "$before/.garbled" "$after/.garbled" 2>/dev/null | tr '\n' ' ')"
        return
    fi
    read_state "$before/ostrel_ooniprobe_state"
    if [ "$state_kind" = damaged ]; then
        fail "state damaged" "state $(shown "$before/ostrel_ooniprobe_state")"
    elif [ "$state_kind" = empty ] && [ "$exited" = 0 ]; then
        fail "exit 0 not durable" "the job exited 0, yet the state is the empty one laid out"
    fi
    if [ "$state_done" = yes ] && ! records_whole "$before"; then
        fail "lost records beside a done state" "$(records_seen "$before")"
    fi
    if [ "$state_kind" = whole ]; then
        local runs
        runs=$(journal_runs "$before/ostrel_ooniprobe_journal")
        if [ "$state_done" = yes ] && [ -z "$(journal_whole_lines "$before/ostrel_ooniprobe_journal" "done")" ]; then
            fail "journal behind the state" "a done state, no whole done line in the journal ($(shown "$before/ostrel_ooniprobe_journal"))"
        elif [ "$runs" -lt "$state_runs" ]; then
            fail "journal behind the state" "the state counts $state_runs runs, the journal ends $runs"
        fi
    fi
    if [ "$exited" = 0 ] && [ "$state_kind" = whole ] && [ "$state_done" != yes ]; then
        fail "exit 0 not durable" "the job exited 0, yet the state says done no"
    fi
    # After the restarts.
    local last
    last=$(tail -n 1 "$out/restarts" 2>/dev/null || true)
    if [ ! -f "$after/.dumped" ] || [ "$last" != 0 ]; then
        fail "not whole after the restarts" "starts' exit statuses: $(tr '\n' ' ' <"$out/restarts" 2>/dev/null)"
        return
    fi
    read_state "$after/ostrel_ooniprobe_state"
    local done_ms report_ms
    done_ms=$(journal_whole_lines "$after/ostrel_ooniprobe_journal" "done" | tail -n 1 | cut -f 4)
    report_ms=$(sed -n '2s/^0;//p' "$after/ostrel_ooniprobe_out0" 2>/dev/null)
    if [ "$state_done" != yes ] || ! records_whole "$after"; then
        fail "not whole after the restarts" "state done $state_done; $(records_seen "$after")"
    elif [ "$done_ms" != "$report_ms" ]; then
        fail "not whole after the restarts" "the report's elapsed time $report_ms, the journal's done line $done_ms"
    fi
}

check_settled() { # OUT (this boot's), PREVIOUS_OUT: the job that exited 0 at the boot before
    local old=$1/old earlier=$2/after f
    [ -f "$earlier/.dumped" ] || return 0
    if [ ! -f "$old/.dumped" ]; then
        fail guest "the job finished at the boot before was not dumped"
        return
    fi
    for f in result_0.dat ostrel_ooniprobe_out0 progress ostrel_ooniprobe_state; do
        if ! cmp -s "$old/$f" "$earlier/$f"; then
            fail "records lost after exit 0" "$f was $(shown "$earlier/$f"), is $(shown "$old/$f")"
        fi
    done
}

run_lane() { # FS TYPE OPTIONS CUTS LANE_SEED MKFS...
    fs=$1
    local type=$2 options=$3 cuts=$4 lane_seed=$5
    shift 5
    lane=$work/$fs
    mkdir -p "$lane"
    : >"$lane/failures"
    : >"$lane/cuts"
    local image=$lane/disk.img
    truncate -s 512M "$image"
    cut=0
    if ! "$@" "$image" >"$lane/mkfs.log" 2>&1; then
        fail setup "$* failed: $(tail -n 2 "$lane/mkfs.log" | tr '\n' '|')"
        : >"$lane/finished"
        return
    fi
    RANDOM=$lane_seed
    # Stopped (the test's own exit), the lane ends the emulator it started last, if it has
    # not seen it end: $! names it from the instant it is forked.
    emulator=none
    trap '[ "$emulator" = none ] || kill -KILL "$!" 2>/dev/null; exit 1' TERM
    local k=1 prev=none old=none next console pid plan delay_ms t0 t_begin t_exit t_kill deadline
    local exited status out
    while :; do
        if [ "$k" -le "$cuts" ] && [ $((SECONDS - began)) -lt "$budget" ]; then next=job$k; else next=none; fi
        # Cuts 2, 6, 10... come 0-3 s after the job's beginning (a job takes about 3 s under
        # software emulation), the others 0-5 s after its exit: the instant is drawn.
        if [ $((k % 4)) = 2 ]; then plan=mid delay_ms=$((RANDOM % 3001)); else plan=end delay_ms=$((RANDOM % 5001)); fi
        console=$lane/console.$k
        t0=$(now_ms)
        emulator=starting
        start_qemu "$console" "$lane/qemu.pid" "$image" \
            "pc_fs=$type pc_opts=$options pc_old=$old pc_prev=$prev pc_next=$next pc_settings=1_2_1"
        pid=$(cat "$lane/qemu.pid")
        t_begin='' t_exit='' status=0
        if [ "$next" = none ]; then
            wait_console "$console" PC-DONE "$pid" 150 || status=$?
        else
            wait_console "$console" "PC-BEGIN $next" "$pid" 150 || status=$?
            t_begin=$(now_ms)
            deadline=$((t_begin + delay_ms))
            if [ "$status" = 0 ] && [ "$plan" = end ]; then
                wait_console "$console" "PC-EXIT $next " "$pid" 120 || status=$?
                t_exit=$(now_ms)
                deadline=$((t_exit + delay_ms))
            fi
            # On to the drawn instant, noting when the exit shows: a mid-job draw may pass it.
            while [ "$status" = 0 ] && [ "$(now_ms)" -lt "$deadline" ]; do
                if [ -z "$t_exit" ] && grep -qF "PC-EXIT $next " "$console"; then t_exit=$(now_ms); fi
                pause 0.02
            done
        fi
        kill -KILL "$pid" 2>/dev/null || true
        t_kill=$(now_ms)
        wait "$pid" 2>/dev/null || true
        emulator=none
        rm -f "$lane/qemu.pid"
        if [ "$status" != 0 ]; then
            cut=$k
            if [ "$fs" = btrfs ] && [ "$k" = 1 ] && grep -q 'PC-NOMODULE\|PC-FATAL' "$console"; then
                say "$fs: left out: $(tr -d '\r' <"$console" | grep -m 1 'PC-NOMODULE\|PC-FATAL')"
                echo "its modules do not load" >"$lane/skipped"
                return
            fi
            : >"$lane/finished"
            fail guest "boot $k: no $([ "$next" = none ] && echo PC-DONE || echo "PC-BEGIN/PC-EXIT $next") (status $status; console: $(tr -d '\r' <"$console" | tail -n 3 | tr '\n' '|'); qemu: $(tail -n 2 "$console.qemu" | tr '\n' '|'))"
            return
        fi
        out=$lane/boot.$k
        split_console "$console" "$out"
        if [ "$prev" != none ]; then
            cut=$((k - 1))
            local failed_before
            failed_before=$(wc -l <"$lane/failures")
            check_cut "$out" "$prev" "$(cat "$lane/exited.$prev")"
            [ "$old" = none ] || check_settled "$out" "$lane/boot.$((k - 1))"
            echo "$(cat "$lane/cut.$prev") $((t0 - $(cat "$lane/t0.$prev")))" >>"$lane/cuts"
            say "$fs cut $cut: $(cat "$lane/said.$prev"): $(tail -n +$((failed_before + 1)) "$lane/failures" |
                awk '{ printf "%s%s", (NR == 1 ? "FAILED: " : "; "), $0 } END { if (NR == 0) printf "ok" }')"
        fi
        [ "$next" != none ] || break
        # What the job had done by the cut, as the console had it: its exit status, "?" for
        # an exit line cut short, "-" for none.
        exited=$(tr -d '\r' <"$console" | awk -v j="$next" '
            $1 == "PC-EXIT" && $2 == j { s = ($3 == "" ? "?" : $3) } END { print (s == "" ? "-" : s) }')
        echo "$exited" >"$lane/exited.$next"
        echo "$t0" >"$lane/t0.$next"
        if [ "$exited" = - ]; then
            echo "mid $((t_kill - t_begin))" >"$lane/cut.$next"
            echo "mid-job, $((t_kill - t_begin)) ms after its beginning" >"$lane/said.$next"
        else
            [ -n "$t_exit" ] || t_exit=$t_kill
            echo "end $((t_kill - t_exit))" >"$lane/cut.$next"
            echo "$((t_kill - t_exit)) ms after the job's exit (status $exited, $((t_exit - t_begin)) ms after its beginning)" >"$lane/said.$next"
        fi
        old=$prev prev=$next k=$((k + 1))
    done
    : >"$lane/finished"
}

# FS TYPE OPTIONS CUTS MKFS...: most cuts where the records were lost.
lanes=(
    "xfs xfs defaults 12 mkfs.xfs -q -f"
    "ext4-noauto_da_alloc ext4 noauto_da_alloc 10 mkfs.ext4 -q -F"
    "ext4 ext4 defaults 6 mkfs.ext4 -q -F"
    "btrfs btrfs defaults 8 mkfs.btrfs -q -f"
)
say "images in $work, attached with cache=$cache; $accel; cuts for at most $budget s"
index=0
for lane_line in "${lanes[@]}"; do
    read -r -a words <<<"$lane_line"
    run_lane "${words[@]:0:4}" $((seed + index)) "${words[@]:4}" 2>"$work/${words[0]}.stderr" &
    lanes_pids+=($!)
    index=$((index + 1))
done
for pid in "${lanes_pids[@]}"; do wait "$pid" || true; done
lanes_pids=()

# --- The figures -----------------------------------------------------------------------
say ""
printf '%-22s %5s %5s %5s %9s  %s\n' "file system" cuts end mid "s/cut" "failures"
total_failures=0
for lane_line in "${lanes[@]}"; do
    read -r -a words <<<"$lane_line"
    lane=$work/${words[0]}
    if [ -f "$lane/skipped" ]; then
        printf '%-22s %s\n' "${words[0]}" "left out ($(cat "$lane/skipped"))"
        continue
    fi
    if [ ! -f "$lane/finished" ]; then
        printf '%-22s %s\n' "${words[0]}" "ended early: $(tail -n 3 "$work/${words[0]}.stderr" | tr '\n' '|')"
        echo "FAILED: ${words[0]} (seed $seed): ended early, with $(wc -l <"$lane/cuts" 2>/dev/null || echo 0) cuts checked" >>"$lane/failed.txt"
        total_failures=$((total_failures + 1))
        continue
    fi
    if [ ! -s "$lane/cuts" ] && [ ! -s "$lane/failures" ]; then
        printf '%-22s %s\n' "${words[0]}" "no cut in the $budget s allowed"
        echo "FAILED: ${words[0]} (seed $seed): no cut in the $budget s allowed" >>"$lane/failed.txt"
        total_failures=$((total_failures + 1))
        continue
    fi
    cuts=$(wc -l <"$lane/cuts")
    ends=$(awk '$1 == "end"' "$lane/cuts" | wc -l)
    per_cut=$(awk '{ s += $3 } END { if (NR) printf "%.1f", s / NR / 1000; else print "-" }' "$lane/cuts")
    failures=$(sort "$lane/failures" | uniq -c | awk '{ n = $1; $1 = ""; printf "%s%s x%s", sep, substr($0, 2), n; sep = ", " }')
    total_failures=$((total_failures + $(wc -l <"$lane/failures")))
    printf '%-22s %5s %5s %5s %9s  %s\n' "${words[0]}" "$cuts" "$ends" $((cuts - ends)) "$per_cut" "${failures:-none}"
done
say "end: cut 0-5 s after the job's exit; mid: before it. s/cut: one boot, the job and the cut."
say "total $((SECONDS - began)) s; seed $seed; $accel; cache=$cache"
if [ "$total_failures" != 0 ]; then
    say ""
    cat "$work"/*/failed.txt
    die "$total_failures failed assertions (seed $seed)"
fi
say "power cuts: every assertion held"
