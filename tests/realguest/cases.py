"""The cases of scripts/test-guest: full backups by the real ks_module_rustack
of a server whose guest is a real QEMU guest under a real libvirtd, reached
through the real /usr/bin/virsh. The stand-in cloud serves the server (its
hypervisor QEMU at 127.0.0.1, its instance name one of the test domains)
and the ksfd stand-in writes the archive.

Each case checks the exit code, what the module printed or logged, the
guest-side record of the scripts that ran (guest.RECORD, read through the
agent), and that the backup left nothing in the cloud.
"""

import os
import signal
import subprocess
import time
import traceback

import guest
import host

CONFIG = "/opt/kestrova/etc/ks_module_rustack.conf"
MODULE_LOG = "/opt/kestrova/log/ks_module_rustack.log"
TASK_ID = "7001"
MEDIA_SERVER = "media.cloud.test"
WEB = "7c4e2a91-6b3f-4d8e-9a1c-2e5f8b7d4c30"  # the standard seed's server "web"

A, NO_AGENT, SHUT_OFF, MISSING = "ks-guest-a", "ks-guest-noagent", "ks-guest-off", "ks-guest-missing"
OK, DEFAULT = "/opt/app/ok", guest.DEFAULT_SCRIPT
NOT_CONNECTED = "Guest agent is not responding: QEMU guest agent is not connected"
# In the log line of an owed "after" script run by the clean-up: none when
# "before" never started.
AFTER_OWED = "with 'after' inside VM"


class CaseFailed(Exception):
    pass


def params(before=None, after=None, timeout=None):
    p = []
    if before:
        p.append("script_before_snapshot:" + before)
    if after:
        p.append("script_after_snapshot:" + after)
    if timeout is not None:
        p.append("execution_script_timeout:%d" % timeout)
    return ",".join(p)


def line(script, arg, what=""):
    return "%s %s%s" % (script, arg, (" " + what) if what else "")


class Case:
    """One backup: the expected exit code, the expected guest record (lines
    in order; None: not read), the module parameters (-e), the server's
    domain and status in the cloud, the protocol, texts the case's log must
    hold or must not hold, and optional hooks: setup(runner) and
    teardown(runner) around the run, run(runner, case) instead of a plain
    backup (returns the exit code), check(runner, cloud log mark) (returns
    problems). A case whose guest script must end inside a window of the
    module's polls may have attempts=2: a loaded machine can push the
    script's end past the window, and a fault fails both attempts."""

    def __init__(self, name, code, record, module_params="", domain=A, status="ACTIVE", protocol="tcp",
                 log=(), not_in_log=(), setup=None, teardown=None, run=None, check=None, attempts=1):
        self.name, self.code, self.record = name, code, record
        self.params, self.domain, self.status, self.protocol = module_params, domain, status, protocol
        self.log, self.not_in_log = log, not_in_log
        self.setup, self.teardown, self.run, self.check = setup, teardown, run, check
        self.attempts = attempts


class Runner:
    def __init__(self, hv, cloud, module, work):
        self.h, self.cloud, self.module, self.w = hv, cloud, module, work
        self.task = os.path.join(work, "task")
        self.media = os.path.join(work, "media")
        self.runs = os.path.join(work, "log", "runs")
        for d in (self.task, self.media, self.runs):
            os.makedirs(d, exist_ok=True)
        self.results = []  # (name, "PASS"|"FAIL", seconds, detail)
        self.count = 0
        inv = cloud.control.inventory()
        self.seed_volumes = {v["id"] for v in inv["volumes"]}
        with open("/opt/kestrova/var/tasks/task_secret_" + TASK_ID, "w") as f:
            f.write("secret of task %s\n" % TASK_ID)

    # ---- the module, as the backup client runs it -------------------------------------

    def write_config(self, protocol):
        with open(CONFIG, "w") as f:
            f.write("url %s\nusername kestrova\npassword kestrova-pass\nadmin_name cloudadmin\n"
                    "admin_password admin-pass\nprotocol %s\ndomain default\n"
                    "project_id 4c1e8a2f6b3d4e5fa7b8c9d0e1f2a3b4\nkestrova-vm-id "
                    "0b7d1a52-5c3e-4f0a-9d61-2f4e8c9a7b10\ntimeout 30\nvolume_creation_timeout 60\n"
                    "snapshot_creation_timeout 60\nvolume_attachment_timeout 60\nenable_ssl no\n"
                    % (self.cloud.base_url, protocol))

    def start(self, module_params, prefix=()):
        self.count += 1
        name = "backup-%02d" % self.count
        args = ["-1", "-b", WEB, "-d", self.task, "-m", MEDIA_SERVER, "-T", TASK_ID, "-n", name]
        if module_params:
            args += ["-e", module_params]
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
               "HOME": "/root", "KSFD_STANDIN_MEDIA_DIR": self.media,
               # The stand-ins (ksfd) refuse to run without the sandbox's marker.
               "KS_SANDBOX": os.environ.get("KS_SANDBOX", "")}
        out = os.path.join(self.runs, name)
        self.current = {"cmd": list(prefix) + [self.module] + args, "out": out, "t0": time.time()}
        with open(out + ".out", "wb") as o, open(out + ".err", "wb") as e:
            self.current["proc"] = subprocess.Popen(self.current["cmd"], env=env, stdout=o, stderr=e,
                                                    stdin=subprocess.DEVNULL, cwd=self.task)
        return self.current["proc"]

    def finish(self, timeout=300):
        run = self.current
        try:
            code = run["proc"].wait(timeout)
        except subprocess.TimeoutExpired:
            run["proc"].kill()
            run["proc"].wait()
            raise CaseFailed("the module did not end within %d s" % timeout)
        with open(run["out"] + ".out", errors="replace") as f:
            run["stdout"] = f.read()
        with open(run["out"] + ".err", errors="replace") as f:
            run["stderr"] = f.read()
        with open(run["out"] + ".txt", "w") as f:
            f.write("$ %s\nexit %d after %.1f s\n--- stdout\n%s--- stderr\n%s"
                    % (" ".join(run["cmd"]), code, time.time() - run["t0"], run["stdout"], run["stderr"]))
        return code

    def log_size(self):
        return os.path.getsize(MODULE_LOG) if os.path.exists(MODULE_LOG) else 0

    def log_since(self, mark):
        if not os.path.exists(MODULE_LOG):
            return ""
        with open(MODULE_LOG, "rb") as f:
            f.seek(mark)
            return f.read().decode(errors="replace")

    # ---- the guest and the cloud ------------------------------------------------------

    def clear_record(self):
        self.h.sh(A, "rm -f %s" % guest.RECORD)

    def record(self):
        code, out = self.h.sh(A, "cat %s 2>/dev/null; true" % guest.RECORD)
        return [l for l in out.splitlines() if l]

    def settle(self, timeout=15):
        """Waits until every slow script that began in the guest has ended,
        so its last line is in this case's record and not in the next."""
        def ended():
            lines = self.record()
            return all(l[:-len("begin")] + "end" in lines for l in lines if l.endswith(" begin"))
        host.wait_for("the guest's scripts to end", ended, timeout, 0.5)

    def leftovers(self):
        inv = self.cloud.control.inventory()
        left = ["snapshot %s (%s)" % (s["id"], s["status"]) for s in inv["snapshots"]]
        left += ["volume %s (%s)" % (v["id"], v["status"]) for v in inv["volumes"] if v["id"] not in self.seed_volumes]
        return left

    # ---- one case ---------------------------------------------------------------------

    def one(self, case):
        t0 = time.time()
        earlier = []
        for attempt in range(1, case.attempts + 1):
            outcome, detail = self.attempt(case)
            if outcome == "PASS" or attempt == case.attempts:
                break
            earlier.append(detail.splitlines()[0])
            print("RETRY %s: attempt %d of %d failed: %s" % (case.name, attempt, case.attempts, earlier[-1]),
                  flush=True)
        if outcome == "PASS" and earlier:
            detail = "on attempt %d; before: %s" % (len(earlier) + 1, " | ".join(earlier))
        seconds = time.time() - t0
        self.results.append((case.name, outcome, seconds, detail))
        print("%s  %s (%.0f s)%s" % (outcome, case.name, seconds,
                                     (": " + detail.splitlines()[0]) if detail else ""), flush=True)

    def attempt(self, case):
        """Runs the case once: ("PASS", "") or ("FAIL", why)."""
        mark = self.log_size()
        log_seq = len(self.cloud.control.log())
        detail = ""
        try:
            self.cloud.control.set_object("servers", WEB, status=case.status, instance_name=case.domain)
            self.write_config(case.protocol)
            self.clear_record()
            if case.setup:
                case.setup(self)
            try:
                if case.run:
                    code = case.run(self, case)
                else:
                    self.start(case.params)
                    code = self.finish()
            finally:
                if case.teardown:
                    case.teardown(self)
            self.settle()
            log = self.log_since(mark)
            problems = []
            if code != case.code:
                problems.append("exit %d, expected %d" % (code, case.code))
            if case.code == 0 and "File list to backup:" not in self.current["stdout"]:
                problems.append("no file list printed")
            for text in case.log:
                if text not in log:
                    problems.append("the log lacks %r" % text)
            for text in case.not_in_log:
                if text in log:
                    problems.append("the log holds %r" % text)
            if case.record is not None:
                got = self.record()
                if got != case.record:
                    problems.append("guest record %r, expected %r" % (got, case.record))
            left = self.leftovers()
            if left:
                problems.append("left in the cloud: " + ", ".join(left))
            if case.check:
                problems += case.check(self, log_seq)
            if problems:
                raise CaseFailed("; ".join(problems) + self.evidence(log))
            outcome = "PASS"
        except Exception as e:  # every failure is one case's result
            outcome = "FAIL"
            detail = str(e) if isinstance(e, (CaseFailed, host.HostError)) else traceback.format_exc()
        return outcome, detail

    def evidence(self, log):
        run = getattr(self, "current", None)
        lines = ["", "--- module log of the case (Error, Warning and guest lines)"]
        lines += [l for l in log.splitlines()
                  if "Error" in l or "Warning" in l or "script" in l.lower() or "VM:" in l][:40]
        if run and "stdout" in run:
            lines += ["--- stdout", run["stdout"].rstrip(), "--- stderr", run["stderr"].rstrip()]
        return "\n".join(lines)

    def summary(self):
        lines = ["", "==== scripts/test-guest summary"]
        for name, outcome, seconds, _ in self.results:
            lines.append("%-4s  %5.0f s  %s" % (outcome, seconds, name))
        for name, outcome, _, detail in self.results:
            if outcome != "PASS":
                lines.append("\n---- FAIL %s\n%s" % (name, detail))
        passed = sum(1 for r in self.results if r[1] == "PASS")
        lines.append("\n%d passed, %d failed" % (passed, len(self.results) - passed))
        return "\n".join(lines)

    def all_passed(self):
        return bool(self.results) and all(r[1] == "PASS" for r in self.results)


# ---- set-ups and runs of single cases --------------------------------------------------

def guest_sh(script):
    return lambda r: r.h.sh(A, script)


def agent_paused(r, seconds, how):
    """The agent of A ended for `seconds` ("stop") or frozen by SIGSTOP
    ("freeze"), by a detached command of its own; waits until it fails."""
    if how == "stop":
        cmd = "sleep 0.5; echo %d >/run/ks-agent-pause; kill $(pidof qemu-ga)" % seconds
    else:
        cmd = "sleep 0.5; p=$(pidof qemu-ga); kill -STOP $p; sleep %d; kill -CONT $p" % seconds
    r.h.agent(A, "guest-exec", {"path": "/bin/busybox", "arg": ["setsid", "/bin/sh", "-c", cmd]})
    host.wait_for("the agent of %s to stop answering" % A, lambda: not r.h.agent_up(A), 30, 0.5)


def agent_back(r):
    r.h.wait_agent(A, 90)


def wait_for_record_line(r, text, timeout):
    host.wait_for("%r in the guest record" % text, lambda: text in r.record(), timeout, 0.3)


def sigterm_during_before(r, case):
    """SIGTERM once the "before" script has begun in the guest."""
    proc = r.start(case.params)
    try:
        wait_for_record_line(r, line("/opt/app/slow-6", "before", "begin"), 60)
    finally:
        proc.send_signal(signal.SIGTERM)
    return r.finish()


def without_client_key(r, case):
    """The module with an empty /root/.ssh of its own (a tmpfs over the
    sandbox's, in a mount namespace of its own)."""
    r.start(case.params, ["/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                          'mount -t tmpfs ks-no-key /root/.ssh && exec "$@"', "sh"])
    return r.finish()


def no_hypervisor_request(r, since):
    asked = [e["path"] for e in r.cloud.control.log(since) if "os-hypervisors" in e["path"]]
    return ["the hypervisor was asked for: %s" % asked] if asked else []


def libvirtd_back(r):
    r.h.start_libvirtd()
    r.h.wait_agent(A, 60)


def cases():
    slow = "/opt/app/slow-"
    quote = "/opt/app/it's a script"
    default_ran = [line(DEFAULT, "before"), line(DEFAULT, "after")]
    return [
        Case("default script present: 'before', then 'after'", 0, default_ran,
             log=["Default script exists in VM: " + DEFAULT]),
        Case("default script absent: the backup goes on without scripts", 0, [],
             setup=guest_sh("mv %s %s.away" % (DEFAULT, DEFAULT)),
             teardown=guest_sh("mv %s.away %s" % (DEFAULT, DEFAULT)),
             not_in_log=["Default script exists"]),
        Case("a script exiting 3: exit 6, the owed 'after' runs", 6, [line("/opt/app/exit3", "before"), line(OK, "after")],
             params("/opt/app/exit3", OK), log=["internal VM script returned: 3"]),
        Case("a script slower than execution_script_timeout: timed out, exit 6", 6,
             [line(slow + "3", "before", "begin"), line(OK, "after"), line(slow + "3", "before", "end")],
             params(slow + "3", OK, 1), log=["internal VM script execution timed out"]),
        # Polls at about 0, 1, 2 and 3 s after the start: 2.5 s lies in the
        # middle of the window between the last two.
        Case("a script ending within execution_script_timeout, after the second-to-last poll", 0,
             [line(slow + "2.5", "before", "begin"), line(slow + "2.5", "before", "end"), line(OK, "after")],
             params(slow + "2.5", OK, 3), attempts=2),
        Case("a script killed by a signal: exit 6, the owed 'after' runs", 6,
             [line("/opt/app/killed", "before"), line(OK, "after")], params("/opt/app/killed", OK)),
        Case("the default script's probe slower than 10 ms: the script still runs", 0, default_ran,
             setup=guest_sh("ln -sf /opt/app/slow-test /usr/bin/test"),
             teardown=guest_sh("ln -sf /bin/busybox /usr/bin/test"),
             log=["Default script exists in VM: " + DEFAULT]),
        Case("script_before_snapshot missing: exit 6, no 'after'", 6, [], params("/opt/app/missing", OK),
             log=["No such file or directory"], not_in_log=[AFTER_OWED]),
        Case("script_before_snapshot not executable: exit 6, no 'after'", 6, [], params("/opt/app/noexec", OK),
             log=["Permission denied"], not_in_log=[AFTER_OWED]),
        # The agent's refusal of the start of "after", in real libvirt's words,
        # settles what "before" owes: it is not started again.
        Case("script_after_snapshot missing: exit 6, refused once, not again", 6, [line(OK, "before")],
             params(OK, "/opt/app/missing"), log=["No such file or directory"],
             not_in_log=["may have started once already"]),
        Case("a script path with a blank and a single quote", 0, [line(quote, "before"), line(quote, "after")],
             params(quote, quote)),
        Case("the agent stopped: exit 6, no script", 6, [], params(OK, OK),
             setup=lambda r: agent_paused(r, 10, "stop"), teardown=agent_back,
             log=[NOT_CONNECTED], not_in_log=[AFTER_OWED]),
        # libvirt's time-out reads the same whether or not it wrote the
        # request: "before" may have started, so "after" runs once its
        # time-out is over, by when the agent answers again. The freeze has
        # some 11 s left when the module starts; "after" starts some 18 s in.
        Case("the agent hung (SIGSTOP): exit 6, 'after' once the time-out of 'before' is over", 6,
             [line(OK, "after")], params(OK, OK, 12),
             setup=lambda r: agent_paused(r, 15, "freeze"), teardown=agent_back,
             log=["Guest agent is not responding: Guest agent not available for now",
                  "Warning: The 'before' script '%s' may have started inside VM %s: its start got no answer" % (OK, A),
                  "Running the script '%s' with 'after' inside VM %s" % (OK, A)],
             not_in_log=["got no answer to its start"]),
        Case("the agent never started: exit 6", 6, None, params(OK, OK), domain=NO_AGENT,
             log=[NOT_CONNECTED], not_in_log=[AFTER_OWED]),
        Case("an unknown domain: exit 6", 6, [], params(OK, OK), domain=MISSING,
             log=["failed to get domain"], not_in_log=[AFTER_OWED]),
        Case("a shut-off domain the cloud calls ACTIVE: exit 6", 6, [], params(OK, OK), domain=SHUT_OFF,
             log=["Requested operation is not valid: domain is not running"], not_in_log=[AFTER_OWED]),
        Case("the cloud says SHUTOFF: no hypervisor query, no virsh, exit 0", 0, [], status="SHUTOFF",
             check=no_hypervisor_request),
        Case("SIGTERM during 'before': exit 17, 'after' only once 'before' ended", 17,
             [line(slow + "6", "before", "begin"), line(slow + "6", "before", "end"), line(OK, "after")],
             params(slow + "6", OK, 20), run=sigterm_during_before),
        Case("protocol ssh with the client key: 'before', then 'after'", 0, default_ran, protocol="ssh",
             log=["Default script exists in VM: " + DEFAULT]),
        Case("protocol ssh without a client key: exit 6, no script", 6, [], params(OK, OK), protocol="ssh",
             run=without_client_key, log=["unable to connect via ssh to host"], not_in_log=[AFTER_OWED]),
        Case("libvirtd down: exit 6, no script", 6, [], params(OK, OK),
             setup=lambda r: r.h.stop_libvirtd(), teardown=libvirtd_back,
             log=["failed to connect to the hypervisor"], not_in_log=[AFTER_OWED]),
    ]
