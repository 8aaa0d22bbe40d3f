"""The test guest of scripts/test-guest: Debian's kernel, booted directly, and
an initramfs of busybox, qemu-ga with the host's copies of its libraries
(the same Debian release), the virtio console modules, the module's default
script and the test scripts. Nothing is installed on the host: the three
packages are downloaded and unpacked into the work folder.

Each script appends a line to the guest-side record RECORD: its path and
its arguments, and for the slow ones a "begin" and an "end" line.
"""

import os
import shutil
import stat
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
RECORD = "/run/ks-record"
DEFAULT_SCRIPT = "/opt/kestrova/scripts/rustack.sh"
# Kernel modules of the agent's port, in load order.
MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev", "virtio_pci", "virtio_console"]

REC = 'echo "$0 $*" >>%s\n' % RECORD


def slow(seconds):
    return ('echo "$0 $* begin" >>%s\nsleep %s\necho "$0 $* end" >>%s\n' % (RECORD, seconds, RECORD))


# path in the guest: (mode, body after "#!/bin/sh")
SCRIPTS = {
    DEFAULT_SCRIPT: (0o755, REC),
    "/opt/app/ok": (0o755, REC),
    "/opt/app/exit3": (0o755, REC + "exit 3\n"),
    "/opt/app/killed": (0o755, REC + "kill -9 $$\n"),
    "/opt/app/slow-2.5": (0o755, slow("2.5")),
    "/opt/app/slow-3": (0o755, slow("3")),
    "/opt/app/slow-6": (0o755, slow("6")),
    "/opt/app/noexec": (0o644, REC),
    "/opt/app/it's a script": (0o755, REC),
    # The probe's program made slow: what a loaded guest may take.
    "/opt/app/slow-test": (0o755, "sleep 0.5\nexec /bin/busybox test \"$@\"\n"),
}


def run(cmd, cwd=None):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def kernel_package():
    """The versioned kernel package linux-image-amd64 stands for."""
    out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], check=True, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        word = line.strip().split(": ", 1)
        if len(word) == 2 and word[0] == "Depends" and word[1].startswith("linux-image-") and word[1][12:13].isdigit():
            return word[1]
    raise subprocess.CalledProcessError(1, "apt-cache depends linux-image-amd64", out)


def download(debs):
    """The three packages into `debs`; the kernel's package name."""
    kpkg = kernel_package()
    run(["apt-get", "download", "-q", "-o", "APT::Sandbox::User=root", kpkg, "qemu-guest-agent", "busybox-static"],
        cwd=debs)
    return kpkg


def libraries(program):
    """The shared libraries `program` loads (ldd), real paths, and the loader."""
    out = subprocess.run(["ldd", program], check=True, capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        parts = line.split()
        if "=>" in parts and len(parts) >= 3 and parts[2].startswith("/"):
            found.append(parts[2])
        elif parts and parts[0].startswith("/"):
            found.append(parts[0])
    return found


def write_newc(root, out):
    """root as a newc cpio archive (what the kernel unpacks as initramfs)."""
    ino = 1
    entries = []
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            entries.append(os.path.join(d, name))
    with open(out, "wb") as f:
        def put(name, st, data):
            nonlocal ino
            hdr = "070701" + "".join("%08X" % v for v in (
                ino, st.st_mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0))
            ino += 1
            f.write(hdr.encode() + name.encode() + b"\0")
            f.write(b"\0" * (-(110 + len(name) + 1) % 4))
            f.write(data)
            f.write(b"\0" * (-len(data) % 4))
        for p in entries:
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            if stat.S_ISLNK(st.st_mode):
                put(rel, st, os.readlink(p).encode())
            elif stat.S_ISREG(st.st_mode):
                with open(p, "rb") as src:
                    put(rel, st, src.read())
            else:
                put(rel, st, b"")
        put("TRAILER!!!", os.stat(root), b"")


def images(work):
    """(kernel, initrd): where build(work) puts them."""
    return os.path.join(work, "vmlinuz"), os.path.join(work, "initrd.cpio")


def build(work):
    """Downloads and unpacks the packages, makes the initramfs; (kernel, initrd)."""
    debs = os.path.join(work, "debs")
    os.makedirs(debs, exist_ok=True)
    try:
        kpkg = download(debs)
    except subprocess.CalledProcessError:
        # apt's package lists may be missing or old (they are updated only
        # when a host package is missing): once more after an update.
        run(["apt-get", "update", "-q"])
        kpkg = download(debs)
    found = {p: os.path.join(debs, f) for f in os.listdir(debs) for p in (kpkg, "qemu-guest-agent", "busybox-static")
             if f.startswith(p + "_")}
    unpacked = os.path.join(work, "unpacked")
    os.makedirs(unpacked, exist_ok=True)
    # Of the kernel only its image and the modules of the agent's port.
    tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", found[kpkg]], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", unpacked, "--wildcards", "./boot/vmlinuz-*"]
                   + ["./lib/modules/*/%s.ko" % m for m in MODULES],
                   stdin=tar.stdout, check=True, stderr=subprocess.PIPE)
    tar.stdout.close()
    if tar.wait() != 0:
        raise RuntimeError("dpkg-deb could not read " + found[kpkg])
    for p in ("qemu-guest-agent", "busybox-static"):
        run(["dpkg-deb", "-x", found[p], unpacked])
    boot = os.path.join(unpacked, "boot")
    kernel = os.path.join(boot, [f for f in os.listdir(boot) if f.startswith("vmlinuz-")][0])

    root = os.path.join(work, "initramfs")
    for d in ("bin", "lib/modules", "lib64", "lib/x86_64-linux-gnu", "usr/sbin", "usr/bin", "run", "opt/app",
              "opt/kestrova/scripts"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    shutil.copy(os.path.join(unpacked, "bin/busybox"), os.path.join(root, "bin/busybox"))
    os.symlink("busybox", os.path.join(root, "bin/sh"))
    ga = os.path.join(unpacked, "usr/sbin/qemu-ga")
    shutil.copy(ga, os.path.join(root, "usr/sbin/qemu-ga"))
    for lib in libraries(ga):
        where = "lib64" if os.path.basename(lib).startswith("ld-linux") else "lib/x86_64-linux-gnu"
        shutil.copy(lib, os.path.join(root, where, os.path.basename(lib)))
    for d, _, files in os.walk(os.path.join(unpacked, "lib/modules")):
        for f in files:
            shutil.copy(os.path.join(d, f), os.path.join(root, "lib/modules", f))
    shutil.copy(os.path.join(HERE, "guest_init.sh"), os.path.join(root, "init"))
    os.chmod(os.path.join(root, "init"), 0o755)
    for path, (mode, body) in SCRIPTS.items():
        dst = os.path.join(root, path.lstrip("/"))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        with open(dst, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(dst, mode)
    image, initrd = images(work)
    write_newc(root, initrd)
    shutil.copy(kernel, image)
    for d in (unpacked, debs, root):
        shutil.rmtree(d)
    return image, initrd


if __name__ == "__main__":
    # scripts/test-guest builds the guest before the network namespace the
    # rest runs in: apt-get download needs the machine's network.
    import sys
    build(sys.argv[1])
