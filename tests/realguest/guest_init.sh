#!/bin/sh
# /init of the test guest (busybox): the virtio console modules, then
# qemu-ga on the port of org.qemu.guest_agent.0, restarted whenever it ends.
# ks.noagent on the kernel command line: no agent is ever started.
# The runner pauses the agent by writing seconds to /run/ks-agent-pause and
# ending it: the loop waits that long before it starts the agent again.
/bin/busybox mkdir -p /proc /sys /dev /run /tmp /var /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci virtio_console; do
  insmod "/lib/modules/$m.ko" || echo "ks-guest: insmod $m failed"
done
echo "ks-guest: modules loaded"
port=
for i in $(seq 100); do
  for n in /sys/class/virtio-ports/*/name; do
    [ -r "$n" ] && [ "$(cat "$n")" = org.qemu.guest_agent.0 ] || continue
    d=${n%/name}
    port=/dev/${d##*/}
  done
  [ -n "$port" ] && [ -c "$port" ] && break
  sleep 0.1
done
echo "ks-guest: agent port ${port:-none}"
if [ -n "$port" ] && ! grep -q ks.noagent /proc/cmdline; then
  (
    while :; do
      /usr/sbin/qemu-ga -m virtio-serial -p "$port" -t /run
      echo "ks-guest: qemu-ga ended ($?)"
      if [ -f /run/ks-agent-pause ]; then
        sleep "$(cat /run/ks-agent-pause)"
        rm -f /run/ks-agent-pause
      fi
      sleep 0.2
    done
  ) &
fi
echo "ks-guest: ready"
while :; do sleep 3600; done
