#!/usr/bin/python3
"""scripts/test-guest's program inside the test sandbox and a network
namespace of its own: brings its loopback up, makes libvirt's folders
private, starts virtlogd, libvirtd, sshd and the stand-in cloud, boots the
test guests (built by scripts/test-guest), runs the cases, prints the
summary and stops everything again (also on SIGINT, SIGTERM or SIGHUP).

    run.py WORK_DIR MODULE_PROGRAM CLIENT_PUBLIC_KEY

Exit status 0 only when every case passed.
"""

import os
import re
import signal
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "standins", "cloud"))

import cases  # noqa: E402
import cloud_control  # noqa: E402
import guest  # noqa: E402
import host  # noqa: E402


def stop_on(signum, _frame):
    raise SystemExit(128 + signum)


def seed():
    """The standard seed, its server "web" on a QEMU hypervisor at 127.0.0.1."""
    s = cloud_control.standard_seed()
    web = [v for v in s["servers"] if v["id"] == cases.WEB][0]
    for hv in s["hypervisors"]:
        if hv["hypervisor_hostname"] == web["hypervisor_hostname"]:
            hv["host_ip"], hv["hypervisor_type"] = "127.0.0.1", "QEMU"
    web["instance_name"] = cases.A
    return s


def main():
    work, module, client_key = sys.argv[1], sys.argv[2], sys.argv[3]
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop_on)
    t0 = time.time()
    hv = host.Host(work)
    cloud = None
    runner = None
    try:
        host.private_network(os.environ.get("KS_GUEST_MACHINE_NET", ""))
        host.private_folders()
        # Built by scripts/test-guest before the network namespace.
        kernel, initrd = guest.images(os.path.join(work, "guest"))
        hv.start_libvirt()
        with open(client_key) as f:
            hv.start_sshd(f.read())
        hv.define(cases.A, kernel, initrd)
        hv.define(cases.NO_AGENT, kernel, initrd, "ks.noagent")
        hv.define(cases.SHUT_OFF, kernel, initrd)
        booted = time.time()
        hv.start_domain(cases.A)
        hv.start_domain(cases.NO_AGENT)
        hv.wait_booted(cases.A)
        hv.wait_agent(cases.A)
        hv.wait_booted(cases.NO_AGENT)
        print("guests up in %.0f s (set-up %.0f s)" % (time.time() - booted, time.time() - t0), flush=True)
        data = os.path.join(work, "cloud")
        os.makedirs(data, exist_ok=True)
        cloud = cloud_control.FakeCloud(seed=seed(), data_dir=data, hooks=os.path.join(
            HERE, "..", "standins", "cloud", "block_devices.py"))
        cloud.control.set_polls(snapshot_create=0, volume_create=0, volume_attach=0, volume_detach=0)
        runner = cases.Runner(hv, cloud, module, work)
        chosen = re.compile(os.environ.get("KS_GUEST_CASES", ""))
        for case in cases.cases():
            if chosen.search(case.name):
                runner.one(case)
    except BaseException as e:
        if runner is not None and runner.results:
            print(runner.summary())
        if isinstance(e, SystemExit):
            print("test-guest: stopped (%s)" % e.code, file=sys.stderr)
            return 130
        traceback.print_exc()
        print("test-guest: FAIL: the hypervisor, the guest or the cloud could not be set up: %s" % e,
              file=sys.stderr)
        for name in (cases.A, cases.NO_AGENT):
            tail = hv.console(name)[-2000:]
            if tail:
                print("--- console of %s (end)\n%s" % (name, tail), file=sys.stderr)
        return 1
    finally:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        if cloud is not None:
            cloud.stop()
        hv.stop_all()
    print(runner.summary())
    print("total %.0f s" % (time.time() - t0))
    return 0 if runner.all_passed() else 1


if __name__ == "__main__":
    sys.exit(main())
