#!/bin/sh
# Process 1 of the power-cut test's virtual machine (tools/power_cut.sh lays it into the
# initramfs as /init, beside a static busybox, the kernel modules listed in
# /lib/modules/order, the program as /opt/ostrel_ooniprobe and the stand-in probe as
# /opt/standin_probe.sh). It talks to the host on the serial console only, in lines that
# begin with "PC-", and takes its orders from the kernel's command line:
#
#   pc_fs=TYPE pc_opts=OPTIONS   how to mount /dev/vda on /mnt
#   pc_old=DIR                   a job that an earlier boot finished: dumped first, as found
#   pc_prev=DIR                  the job that the last boot was cut in: dumped as found,
#                                before anything starts, then started until it exits 0,
#                                then dumped again
#   pc_next=DIR                  a new job, laid out, made durable with sync, then started;
#                                the host cuts the machine during it or after its end
#   pc_settings=TEXT             the new job's settings, e.g. 1_2_1 for "1 2 1"
# A DIR of "none" means no such job. Without pc_next the machine powers off at the end.
#
# A dump of DIR is "PC-DUMP NAME DIR", then per entry but the probe either
# "PC-FILE name size", its bytes in base64 and "PC-EOF", or "PC-OTHER name type";
# then "PC-DUMPED NAME" (or "PC-NODIR NAME DIR" when there is no such directory).
PATH=/bin:/sbin:/usr/bin:/usr/sbin
export PATH
/bin/busybox mkdir -p /proc /sys /dev /mnt /tmp /usr/bin /usr/sbin /sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
exec </dev/console >/dev/console 2>&1
hostname power-cut-guest

pc_fs='' pc_opts=defaults pc_old=none pc_prev=none pc_next=none pc_settings=1_2_1
# shellcheck disable=SC2013 # the command line's words
for word in $(cat /proc/cmdline); do
    case $word in
        pc_fs=* | pc_opts=* | pc_old=* | pc_prev=* | pc_next=* | pc_settings=*)
            eval "${word%%=*}=\${word#*=}" ;;
    esac
done

stay() { # process 1 never ends: the host cuts the machine or it powers off
    while :; do sleep 3600; done
}
halt_here() {
    echo "PC-FATAL $*"
    sync
    poweroff -f
    stay
}

# Each line of the list is "GROUPS FILE": the modules of every guest ("all") and those of
# its file system, each after what it needs.
while read -r groups module; do
    case ,$groups, in
        *,all,* | *,"$pc_fs",*)
            insmod "/lib/modules/$module" ||
                echo "PC-NOMODULE $module: $(dmesg | tail -n 1 | sed 's/^\[[^]]*\] //')" ;;
    esac
done </lib/modules/order
echo "PC-BOOTED $(uname -r) $(date -u +%s)"
[ -n "$pc_fs" ] || { echo "PC-HELLO"; poweroff -f; stay; }

i=0
while [ ! -b /dev/vda ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
mount -t "$pc_fs" -o "$pc_opts" /dev/vda /mnt || halt_here "mount -t $pc_fs -o $pc_opts failed"
# What the file systems said as they mounted (log recovery, orphans), for the record.
dmesg | grep -E 'XFS|EXT4|BTRFS|JBD2' | sed 's/^/PC-KERNEL /'

dump() { # NAME DIR
    if [ ! -d "$2" ]; then
        echo "PC-NODIR $1 $2"
        return
    fi
    echo "PC-DUMP $1 $2"
    for path in "$2"/* "$2"/.[!.]*; do
        [ -e "$path" ] || [ -L "$path" ] || continue
        name=${path##*/}
        [ "$name" = ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu ] && continue
        if [ -f "$path" ] && [ ! -L "$path" ]; then
            echo "PC-FILE $name $(stat -c %s "$path")"
            base64 "$path"
            echo "PC-EOF"
        else
            echo "PC-OTHER $name $(stat -c %F "$path" | tr ' ' _)"
        fi
    done
    echo "PC-DUMPED $1"
}

start_job() { # DIR: one start of the job there; prints its messages and exit status
    cd "$1" || halt_here "cd $1"
    STANDIN_KILLED=1 /opt/ostrel_ooniprobe >/tmp/job.out 2>/tmp/job.err
    status=$?
    cd /
    sed 's/^/PC-STDERR /' /tmp/job.err
    return $status
}

[ "$pc_old" = none ] || dump old "/mnt/$pc_old"
if [ "$pc_prev" != none ]; then
    dump before "/mnt/$pc_prev"
    if [ -d "/mnt/$pc_prev" ]; then
        n=1
        while :; do
            start_job "/mnt/$pc_prev"
            status=$?
            echo "PC-RESTART $n $status"
            [ $status = 0 ] && break
            [ $n -ge 5 ] && break
            n=$((n + 1))
        done
        dump after "/mnt/$pc_prev"
    fi
fi

if [ "$pc_next" = none ]; then
    umount /mnt || sync
    echo "PC-DONE"
    poweroff -f
    stay
fi

job=/mnt/$pc_next
mkdir "$job" || halt_here "mkdir $job"
cp /opt/standin_probe.sh "$job/ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu"
chmod 755 "$job/ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu"
: >"$job/ooniprobe_v3.10.0-beta.3.conf"
echo "$pc_settings" | tr _ ' ' >"$job/ostrel_ooniprobe_in0"
: >"$job/ostrel_ooniprobe_state"
: >"$job/ostrel_ooniprobe_journal"
sync
echo "PC-BEGIN $pc_next"
start_job "$job"
echo "PC-EXIT $pc_next $?"
stay
