"""The hypervisor side of scripts/test-guest, inside the test sandbox and a
network namespace of its own (loopback only): virtlogd and libvirtd (tcp on
127.0.0.1 only, no authentication) with private configuration, sshd on
127.0.0.1:22 with its own host key, the test domains, and the runner's own
access to a guest's agent (through the real virsh over libvirtd's local
socket).

libvirt's fixed folders (/etc/libvirt, /var/lib/libvirt, /var/log/libvirt,
/var/cache/libvirt, /run/libvirt) and /run/sshd are a tmpfs each in the
sandbox's mount namespace (private_folders): what the daemons write there,
their pid files included, goes with the sandbox.
"""

import base64
import fcntl
import json
import os
import signal
import socket
import struct
import subprocess
import time

VIRSH = "/usr/bin/virsh"
LOCAL = "qemu:///system"
LIBVIRT_SOCKET = "/run/libvirt/libvirt-sock"


class HostError(Exception):
    pass


def wait_for(what, probe, timeout, step=0.2):
    end = time.monotonic() + timeout
    while True:
        if probe():
            return
        if time.monotonic() > end:
            raise HostError("timed out waiting for " + what)
        time.sleep(step)


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def virsh(*args, timeout=60):
    """(exit status, stdout, stderr) of the real virsh on the local socket."""
    p = subprocess.run([VIRSH, "-c", LOCAL] + list(args), capture_output=True, text=True, timeout=timeout,
                       env=dict(os.environ, LANG="C"))
    return p.returncode, p.stdout, p.stderr


def qemu_conf():
    # Root runs qemu without a security driver, cgroups or a private /dev:
    # nothing of that exists in a container without systemd.
    return ('user = "root"\ngroup = "root"\ndynamic_ownership = 0\nremember_owner = 0\n'
            'security_driver = "none"\ncgroup_controllers = [ ]\nnamespaces = [ ]\n')


# Folders of libvirt and sshd made empty and private (a tmpfs on each).
PRIVATE_FOLDERS = ("/etc/libvirt", "/var/lib/libvirt", "/var/log/libvirt", "/var/cache/libvirt", "/run/libvirt",
                   "/run/sshd")
# Upper layers of the overlays private_folders makes: on the sandbox's /opt.
LAYERS = "/opt/.ks-guest"


def mount(*args):
    subprocess.run(["mount"] + list(args), check=True)


def nearest_folder(path):
    """The nearest existing ancestor of `path`, resolved through its links."""
    while not os.path.isdir(path):
        if os.path.islink(path):
            raise HostError("%s is a link to no folder" % path)
        path = os.path.dirname(path)
    return os.path.realpath(path)


def private_folders():
    """A tmpfs on each of PRIVATE_FOLDERS, in the sandbox's mount namespace.
    A folder the machine lacks is made inside an overlay of its nearest
    existing ancestor. Every overlay is mounted before any tmpfs, and an
    ancestor already overlaid covers its descendants: no overlay ever hides
    a mount made here. Not by a marker that ks-sandbox --place puts in each:
    the sandbox would journal /run as CI's proof shows it
    (.ci/test-guest-beside), not as the machine has it."""
    if not os.path.exists("/dev/.ks-private-dev"):
        raise HostError("not inside the test sandbox with its private /dev")
    bases = sorted({nearest_folder(d) for d in PRIVATE_FOLDERS if not os.path.isdir(d)})
    bases = [b for b in bases if not any(b.startswith(o.rstrip("/") + "/") for o in bases)]
    for n, base in enumerate(bases):
        if base == "/":
            raise HostError("will not overlay /")
        upper, work = os.path.join(LAYERS, "upper%d" % n), os.path.join(LAYERS, "work%d" % n)
        os.makedirs(upper)
        os.makedirs(work)
        mount("-t", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s" % (base, upper, work), "ks-guest", base)
    # Shortest first: a tmpfs never hides one made below it.
    for d in sorted(PRIVATE_FOLDERS, key=len):
        os.makedirs(d, exist_ok=True)
        mount("-t", "tmpfs", "-o", "mode=0755", "ks-guest", d)


def private_network(machine):
    """Checks that this process has a network namespace of its own (not
    `machine`, the one scripts/test-guest started in) with the loopback
    interface only, and brings it up."""
    if os.readlink("/proc/self/ns/net") == machine:
        raise HostError("not inside a network namespace of its own (scripts/test-guest makes one)")
    names = [name for _, name in socket.if_nameindex()]
    if names != ["lo"]:
        raise HostError("the network namespace has more than the loopback interface: %s" % names)
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        # struct ifreq: the name, then the flags in a union of 24 bytes.
        flags = struct.unpack("16sh22x", fcntl.ioctl(s, siocgifflags, struct.pack("16sh22x", b"lo", 0)))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh22x", b"lo", flags | iff_up))


class Host:
    def __init__(self, work):
        self.w = work
        self.etc = os.path.join(work, "etc")
        self.log = os.path.join(work, "log")
        self.pid_file = os.path.join(work, "pids")
        self.procs = {}  # name: Popen
        self.domain_pids = {}
        for d in (self.etc, self.log):
            os.makedirs(d, exist_ok=True)

    # ---- processes ----------------------------------------------------------------------

    def note_pid(self, pid, name):
        with open(self.pid_file, "a") as f:
            f.write("%d %s\n" % (pid, name))

    def spawn(self, name, cmd):
        out = open(os.path.join(self.log, name + ".out"), "ab")
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=True)
        out.close()
        self.procs[name] = p
        self.note_pid(p.pid, name)
        return p

    def stop(self, name, grace=10):
        p = self.procs.pop(name, None)
        if p is None or p.poll() is not None:
            return
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(grace)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def alive(self, name):
        p = self.procs.get(name)
        return p is not None and p.poll() is None

    # ---- libvirt ------------------------------------------------------------------------

    def start_libvirt(self):
        virtlogd_conf = os.path.join(self.etc, "virtlogd.conf")
        write(virtlogd_conf, 'log_outputs = "3:file:%s/virtlogd.log"\n' % self.log)
        # The pid files too in the private /run/libvirt (by default /run/*.pid,
        # which the machine's own daemons hold).
        self.spawn("virtlogd", ["/usr/sbin/virtlogd", "-f", virtlogd_conf, "-p", "/run/libvirt/virtlogd.pid"])
        wait_for("virtlogd's socket", lambda: os.path.exists("/run/libvirt/virtlogd-sock"), 30)
        write("/etc/libvirt/qemu.conf", qemu_conf())
        self.start_libvirtd()

    def start_libvirtd(self):
        conf = os.path.join(self.etc, "libvirtd.conf")
        write(conf, 'listen_tls = 0\nlisten_tcp = 1\nlisten_addr = "127.0.0.1"\nauth_tcp = "none"\n'
                    'auth_unix_rw = "none"\nlog_outputs = "3:file:%s/libvirtd.log"\n' % self.log)
        self.spawn("libvirtd", ["/usr/sbin/libvirtd", "--listen", "-f", conf, "-p", "/run/libvirt/libvirtd.pid"])

        def up():
            if not self.alive("libvirtd"):
                raise HostError("libvirtd ended at its start (see %s/libvirtd.out)" % self.log)
            return os.path.exists(LIBVIRT_SOCKET) and virsh("version", timeout=20)[0] == 0
        wait_for("libvirtd", up, 60)

    def stop_libvirtd(self):
        self.stop("libvirtd")

    def define(self, name, kernel, initrd, cmdline=""):
        xml = os.path.join(self.etc, name + ".xml")
        write(xml, """<domain type='qemu'>
  <name>%(name)s</name>
  <memory unit='MiB'>256</memory>
  <vcpu>1</vcpu>
  <os>
    <type arch='x86_64' machine='pc'>hvm</type>
    <kernel>%(kernel)s</kernel>
    <initrd>%(initrd)s</initrd>
    <cmdline>console=ttyS0 panic=-1 quiet %(cmdline)s</cmdline>
  </os>
  <on_poweroff>destroy</on_poweroff>
  <on_reboot>destroy</on_reboot>
  <on_crash>destroy</on_crash>
  <devices>
    <emulator>/usr/bin/qemu-system-x86_64</emulator>
    <serial type='file'>
      <source path='%(console)s'/>
      <target port='0'/>
    </serial>
    <channel type='unix'>
      <target type='virtio' name='org.qemu.guest_agent.0'/>
    </channel>
    <memballoon model='none'/>
  </devices>
</domain>
""" % {"name": name, "kernel": kernel, "initrd": initrd, "cmdline": cmdline,
       "console": os.path.join(self.log, name + ".console")})
        code, out, err = virsh("define", xml)
        if code != 0:
            raise HostError("virsh define %s: %s%s" % (name, out, err))

    def console(self, name):
        try:
            with open(os.path.join(self.log, name + ".console"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def start_domain(self, name):
        code, out, err = virsh("start", name)
        if code != 0:
            raise HostError("virsh start %s: %s%s" % (name, out, err))
        with open("/run/libvirt/qemu/%s.pid" % name) as f:
            pid = int(f.read().strip())
        self.domain_pids[name] = pid
        self.note_pid(pid, "qemu-" + name)

    def wait_booted(self, name, timeout=240):
        wait_for("the guest %s to boot" % name, lambda: "ks-guest: ready" in self.console(name), timeout, 0.5)

    def stop_domains(self):
        for name, pid in list(self.domain_pids.items()):
            if self.alive("libvirtd"):
                virsh("destroy", name, timeout=30)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            del self.domain_pids[name]

    # ---- the runner's own access to a guest's agent ---------------------------------------

    def agent(self, name, command, arguments=None, timeout=10):
        """The agent's reply to one command (its "return" value)."""
        request = {"execute": command}
        if arguments is not None:
            request["arguments"] = arguments
        code, out, err = virsh("qemu-agent-command", name, json.dumps(request), "--timeout", str(timeout),
                               timeout=timeout + 30)
        if code != 0:
            raise HostError("agent %s of %s: %s" % (command, name, (err or out).strip()))
        return json.loads(out)["return"]

    def agent_up(self, name):
        try:
            self.agent(name, "guest-ping", timeout=3)
            return True
        except HostError:
            return False

    def wait_agent(self, name, timeout=120):
        wait_for("the agent of %s" % name, lambda: self.agent_up(name), timeout, 1)

    def sh(self, name, script, timeout=30):
        """Runs a shell command line in the guest; (exit code, output)."""
        pid = self.agent(name, "guest-exec", {"path": "/bin/sh", "arg": ["-c", script],
                                             "capture-output": True})["pid"]
        end = time.monotonic() + timeout
        while True:
            s = self.agent(name, "guest-exec-status", {"pid": pid})
            if s.get("exited"):
                return s.get("exitcode"), base64.b64decode(s.get("out-data", "")).decode(errors="replace")
            if time.monotonic() > end:
                raise HostError("the command %r in %s did not end" % (script, name))
            time.sleep(0.1)

    # ---- sshd ---------------------------------------------------------------------------

    def start_sshd(self, client_public_key):
        ssh = os.path.join(self.w, "sshd")
        os.makedirs(ssh, exist_ok=True)
        host_key = os.path.join(ssh, "host_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key], check=True)
        keys = os.path.join(ssh, "authorized_keys")
        write(keys, client_public_key, 0o600)
        conf = os.path.join(ssh, "sshd_config")
        write(conf, "ListenAddress 127.0.0.1:22\nHostKey %s\nPidFile none\nAuthorizedKeysFile %s\n"
                    "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n" % (host_key, keys))
        self.spawn("sshd", ["/usr/sbin/sshd", "-D", "-e", "-f", conf])

        def listening():
            if not self.alive("sshd"):
                raise HostError("sshd ended at its start (see %s/sshd.out)" % self.log)
            try:
                socket.create_connection(("127.0.0.1", 22), 1).close()
                return True
            except OSError:
                return False
        wait_for("sshd on 127.0.0.1:22", listening, 30)

    def stop_all(self):
        self.stop_domains()
        for name in list(self.procs):
            self.stop(name)
