"""The checks of scripts/test-cloud: the real ks_module_rustack, run as the
backup client runs it, against the cloud of cloud.py.

Each check is reported on its own; a check that needs an earlier one that
failed is skipped (and counts as not passed). For every failed check the
summary shows the module's Error lines and the exchanges through the front
that the services refused, from the moment the check began.
"""

import hashlib
import json
import os
import shutil
import subprocess
import time
import traceback

import cloud
import device_mapper
import rest

CONFIG = "/opt/kestrova/etc/ks_module_rustack.conf"
MODULE_LOG = "/opt/kestrova/log/ks_module_rustack.log"
TASK_ID = "7001"
MEDIA_SERVER = "media.cloud.test"
MIB = 1 << 20
SPECIAL_NAME = 'Zo\u00eb "q" \\ \u00c5ngstr\u00f6m-\u0434\u0431'


class CheckFailed(Exception):
    pass


def require(condition, text):
    if not condition:
        raise CheckFailed(text)


class Scenario:
    def __init__(self, plane, module, work):
        self.c, self.module, self.w = plane, module, work
        self.task = os.path.join(work, "task")
        self.store = os.path.join(work, "store")
        self.media = os.path.join(work, "media")
        self.vm_dev = os.path.join(work, "vm-dev")  # the Kestrova VM's /dev (device_mapper.py)
        self.runs = os.path.join(plane.log, "runs")
        for d in (self.task, self.store, os.path.join(self.store, "handover"), self.media, self.runs):
            os.makedirs(d, exist_ok=True)
        self.results = []  # (name, "PASS"|"FAIL"|"SKIP", detail, evidence)
        self.passed = set()
        self.run_count = 0
        self.m = plane.member  # the module's own user
        self.nova = plane.nova + "/v2.1"
        self.cinder = "%s/v3/%s" % (plane.cinder, plane.project)
        self.failed_restores = set()  # volumes a failed restore made (it keeps them)

    # ---- the cloud, as a person at its API sees it ------------------------------------

    def volume(self, vid):
        return self.m.get("%s/volumes/%s" % (self.cinder, vid))["volume"]

    def wait_volume(self, vid, status, timeout=180):
        def probe():
            v = self.volume(vid)
            if v["status"] in ("error", "error_deleting"):
                raise CheckFailed("volume %s went to %s" % (vid, v["status"]))
            return v["status"] == status
        rest.wait_for("volume %s to be %s" % (vid, status), probe, timeout)

    def make_volume(self, name, bootable):
        v = self.m.post(self.cinder + "/volumes", {"volume": {"size": 1, "name": name}})["volume"]
        self.wait_volume(v["id"], "available")
        if bootable:
            self.m.post("%s/volumes/%s/action" % (self.cinder, v["id"]), {"os-set_bootable": {"bootable": True}})
        return v["id"]

    def lv(self, vid):
        return device_mapper.lv_path(cloud.VOLUME_GROUP, vid)

    def write_lv(self, vid, offset, data):
        with open(self.lv(vid), "r+b", buffering=0) as f:
            f.seek(offset)
            f.write(data)
            os.fsync(f.fileno())

    def digest(self, vid):
        h = hashlib.sha256()
        with open(self.lv(vid), "rb") as f:
            for block in iter(lambda: f.read(8 * MIB), b""):
                h.update(block)
        return h.hexdigest()

    def server(self, sid):
        return self.m.get("%s/servers/%s" % (self.nova, sid))["server"]

    def wait_server(self, sid, status, timeout=180):
        def probe():
            s = self.server(sid)
            if s["status"] == "ERROR":
                raise CheckFailed("server %s is in ERROR: %s" % (sid, s.get("fault")))
            return s["status"] == status
        rest.wait_for("server %s to be %s" % (sid, status), probe, timeout)

    def make_server(self, name, volume_ids):
        bdm = [{"uuid": v, "source_type": "volume", "destination_type": "volume", "boot_index": i,
                "delete_on_termination": False} for i, v in enumerate(volume_ids)]
        s = self.m.post(self.nova + "/servers", {"server": {
            "name": name, "flavorRef": self.c.flavor, "networks": [{"uuid": self.c.network}],
            "block_device_mapping_v2": bdm}})["server"]
        self.wait_server(s["id"], "ACTIVE")
        return s["id"]

    def servers(self):
        return self.m.get(self.nova + "/servers/detail?limit=1000")["servers"]

    def volumes(self):
        return self.m.get(self.cinder + "/volumes/detail")["volumes"]

    def snapshots(self):
        return self.m.get(self.cinder + "/snapshots/detail")["snapshots"]

    def attached_to(self, sid):
        return [a["volumeId"] for a in
                self.m.get("%s/servers/%s/os-volume_attachments" % (self.nova, sid))["volumeAttachments"]]

    def leftovers(self, known_volumes, settle=180):
        """What the module left in the cloud: snapshots, volumes it made that
        are not accounted for, and volumes still on the Kestrova VM. cinder
        deletes after it has answered: objects still "deleting" are waited
        for (bounded)."""
        end = time.time() + settle
        while time.time() < end and (
                any(s["status"] == "deleting" for s in self.snapshots()) or
                any(v["status"] == "deleting" for v in self.volumes() if v["id"] not in known_volumes)):
            time.sleep(1)
        problems = []
        for s in self.snapshots():
            problems.append("snapshot %s (%s, %s) is left" % (s["id"], s.get("name"), s["status"]))
        for v in self.volumes():
            if v["id"] not in known_volumes:
                problems.append("volume %s (%s, %s) is left" % (v["id"], v.get("name"), v["status"]))
        for vid in self.attached_to(self.kvm):
            if vid != self.kvm_root:
                problems.append("volume %s is still attached to the Kestrova VM" % vid)
        return problems

    # ---- the module, as the backup client runs it -------------------------------------

    def write_config(self, url, path=CONFIG, timeout=120, tls=""):
        """`tls`: lines that follow "enable_ssl no" (the last of a key counts)."""
        c = self.c
        with open(path, "w") as f:
            f.write("url %s\nusername %s\npassword %s\nadmin_name admin\nadmin_password %s\n"
                    "protocol ssh\ndomain default\nproject_id %s\nvolume_creation_timeout 300\n"
                    "snapshot_creation_timeout 300\nvolume_attachment_timeout 300\ntimeout %d\n"
                    "kestrova-vm-id %s\nenable_ssl no\ncurl_verbose\n%s"
                    % (url, c.user, c.user_password, c.password, c.project, timeout, self.kvm, tls))

    def run(self, label, args, timeout=1800):
        return self.finish(self.start(label, args), timeout)

    def start(self, label, args, env=None):
        """The module started with `args` (and `env` added to its environment),
        in a mount namespace of its own with the Kestrova VM's /dev; finish()
        waits for it. Its process id is the module's (nothing forks)."""
        self.run_count += 1
        e = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
             "HOME": os.path.join(self.w, "home"), "KSFD_STANDIN_MEDIA_DIR": self.media,
             "KSFD_STANDIN_ARGV_LOG": os.path.join(self.c.log, "ksfd.calls"),
             # The stand-ins (ksfd) refuse to run without the sandbox's marker.
             "KS_SANDBOX": os.environ.get("KS_SANDBOX", "")}
        e.update(env or {})
        name = os.path.join(self.runs, "%02d-%s" % (self.run_count, label))
        with open(name + ".out", "wb") as out, open(name + ".err", "wb") as err:
            proc = subprocess.Popen(
                ["/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                 'mount --bind "$0" /dev && exec "$@"', self.vm_dev, self.module] + args,
                env=e, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        return {"proc": proc, "name": name, "args": args, "t0": time.time(), "done": False}

    def finish(self, run, timeout=1800):
        """(exit code, standard output, standard error) of a started module;
        its command line and output go to runs/."""
        run["done"] = True
        try:
            code = run["proc"].wait(timeout)
        except subprocess.TimeoutExpired:
            run["proc"].kill()
            run["proc"].wait()
            raise
        finally:
            texts = []
            for ext in (".out", ".err"):
                with open(run["name"] + ext, "rb") as f:
                    texts.append(f.read().decode("utf-8", "replace"))
                os.remove(run["name"] + ext)
            with open(run["name"] + ".txt", "w") as f:
                f.write("$ %s %s\nexit %s after %.1f s\n--- stdout\n%s--- stderr\n%s"
                        % (self.module, " ".join(run["args"]), run["proc"].returncode, time.time() - run["t0"],
                           texts[0], texts[1]))
            if os.path.exists(MODULE_LOG):
                shutil.copyfile(MODULE_LOG, os.path.join(self.c.log, "module.log"))
        return code, texts[0], texts[1]

    def handover(self, name):
        copy = os.path.join(self.store, "handover", name + ".snap")
        shutil.copyfile(os.path.join(self.store, name + ".snap"), copy)
        return copy

    def backup(self, label, server, name, reference=None):
        args = ["-2" if reference else "-1", "-b", server, "-d", self.task, "-m", MEDIA_SERVER,
                "-T", TASK_ID, "-n", name]
        if reference:
            args += ["-s", self.handover(reference)]
        code, out, err = self.run(label, args)
        if code == 0:
            os.replace(os.path.join(self.task, name + ".snap"), os.path.join(self.store, name + ".snap"))
        return code, out, err

    def restore(self, label, name, last, patch=None):
        args = ["-r", name, "-d", self.task, "-m", MEDIA_SERVER, "-T", TASK_ID, "-M", self.handover(name),
                "-e", "last:true" if last else "last:false"]
        if patch:
            args += ["-i", patch]
        return self.run(label, args)

    # ---- checks -----------------------------------------------------------------------

    def check(self, name, fn, needs=()):
        missing = [n for n in needs if n not in self.passed]
        if missing:
            self.results.append((name, "SKIP", "needs: " + "; ".join(missing), ""))
            print("SKIP  %s" % name, flush=True)
            return
        front_mark = self.front_lines()
        log_mark = self.module_log_size()
        t0 = time.time()
        try:
            detail = fn() or ""
            self.results.append((name, "PASS", detail, ""))
            self.passed.add(name)
            print("PASS  %s (%.0f s)" % (name, time.time() - t0), flush=True)
        except Exception as e:  # every failure is one check's result
            text = str(e) if isinstance(e, (CheckFailed, rest.Error, TimeoutError)) else traceback.format_exc()
            self.results.append((name, "FAIL", text, self.evidence(front_mark, log_mark)))
            print("FAIL  %s (%.0f s): %s" % (name, time.time() - t0, text.splitlines()[0] if text else ""),
                  flush=True)

    def front_lines(self):
        return {f: os.path.getsize(os.path.join(self.c.log, f)) if os.path.exists(os.path.join(self.c.log, f))
                else 0 for f in ("front.log", "front-paged.log", "front-tls.log")}

    def exchanges(self, front_mark):
        """The exchanges through the fronts since front_lines() gave the mark."""
        out = []
        for name, mark in front_mark.items():
            p = os.path.join(self.c.log, name)
            if os.path.exists(p):
                with open(p, "rb") as f:
                    f.seek(mark)
                    # Whole lines of exchanges only: a line may be being
                    # written, and the front's own errors have no method.
                    for raw in f.read().decode("utf-8", "replace").split("\n")[:-1]:
                        try:
                            e = json.loads(raw)
                        except ValueError:
                            continue
                        if "method" in e:
                            out.append(e)
        return out

    def module_log_size(self):
        return os.path.getsize(MODULE_LOG) if os.path.exists(MODULE_LOG) else 0

    def evidence(self, front_mark, log_mark):
        lines = []
        if os.path.exists(MODULE_LOG):
            with open(MODULE_LOG, "rb") as f:
                f.seek(log_mark)
                for line in f.read().decode("utf-8", "replace").splitlines():
                    if "Error:" in line or "Warning:" in line:
                        lines.append("  module: " + line.replace("\x1b", "").strip()[:1500])
        for e in self.exchanges(front_mark):
            if e["status"] >= 400:
                lines.append("  %s %s -> %d\n    request: %s\n    reply: %s"
                             % (e["method"], e["path"], e["status"], e["request"][:1500], e["reply"][:1500]))
        return "\n".join(lines)

    # ---- the scenario -----------------------------------------------------------------

    def prepare(self):
        """The Kestrova VM and the servers to protect (not a check: without
        them nothing can be tried)."""
        print("preparing: the Kestrova VM and the servers to protect", flush=True)
        # The checks read the module's log from a mark on: it must not rotate
        # under them (curl_verbose writes megabytes a backup).
        with open("/opt/kestrova/etc/ks_logger.config", "w") as f:
            f.write("log_level Info\nlog_file_max_size 100000\nlog_file_max_rotate 10\n")
        self.kvm_root = self.make_volume("kestrova-root", True)
        self.kvm = self.make_server("kestrova-vm", [self.kvm_root])
        device_mapper.make_vm_dev(self.vm_dev)
        self.c.start("device-mapper", [
            "/usr/bin/python3", os.path.join(os.path.dirname(__file__), "device_mapper.py"),
            os.path.join(self.w, "cloud.json"), self.kvm, self.vm_dev])
        # Volumes made as a user makes them: no description, the cloud's
        # default type.
        self.web_root = self.make_volume("web-root", True)
        self.web_data = self.make_volume("web-data", False)
        for vid in (self.web_root, self.web_data):
            self.write_lv(vid, 0, os.urandom(8 * MIB))
            self.write_lv(vid, 900 * MIB, os.urandom(4 * MIB))
        self.web = self.make_server("ks-web", [self.web_root, self.web_data])
        self.special_root = self.make_volume("special-root", True)
        self.write_lv(self.special_root, 0, os.urandom(4 * MIB))
        self.special = self.make_server(SPECIAL_NAME, [self.special_root])
        self.originals = {self.kvm_root, self.web_root, self.web_data, self.special_root}
        self.write_config(self.c.front)
        with open("/opt/kestrova/var/tasks/task_secret_" + TASK_ID, "w") as f:
            f.write("secret of task %s\n" % TASK_ID)

    def c_client_check(self):
        require('"' in self.c.user_password and "\\" in self.c.user_password, "the password is too plain")
        code, out, _ = self.run("client-check", ["-t"])
        require(code == 0, "-t exited %d" % code)
        require("Module version: " in out, "no Module version line")
        for service in ("Nova-api", "Cinder", "Keystone"):
            require(service + " version: " in out, "no %s version line in %r" % (service, out[-2000:]))
        return " ".join(l.split("Info: ")[-1] for l in out.splitlines() if " version: " in l)

    def c_tls_client_check(self):
        """-t through the HTTPS front: refused with enable_ssl yes alone (the
        run's CA is in no system store) before anything reaches the front,
        passed with ca_info naming that CA."""
        tls_log = os.path.join(self.c.log, "front-tls.log")
        try:
            self.write_config(self.c.front_tls, tls="enable_ssl yes\n")
            before = os.path.getsize(tls_log)
            code, _, _ = self.run("client-check-tls-no-ca", ["-t"])
            require(code == 2, "-t with enable_ssl yes and no ca_info exited %d, not 2" % code)
            require(os.path.getsize(tls_log) == before, "a request reached the HTTPS front despite the refusal")
            self.write_config(self.c.front_tls, tls="enable_ssl yes\nca_info %s\n" % self.c.tls_ca)
            code, out, _ = self.run("client-check-tls", ["-t"])
            require(code == 0, "-t with enable_ssl yes and ca_info exited %d" % code)
            require("Keystone version: " in out, "no Keystone version line in %r" % out[-2000:])
        finally:
            self.write_config(self.c.front)
        with open(tls_log) as f:
            logins = [e for e in map(json.loads, f) if e.get("path", "").endswith("/auth/tokens")]
        require(logins and all(e["status"] == 201 for e in logins), "no login through the HTTPS front: %r" % logins)

    def listing(self, label, flag="-L"):
        """The rows of -L (after its header line) or of -l (no header) as {id: (name, status)}."""
        code, out, _ = self.run(label, [flag])
        require(code == 0, "%s exited %d" % (flag, code))
        rows = [l for l in out.splitlines() if l.count("|") >= 2]
        if flag == "-L":
            require(rows and rows[0] == "ID|Name|Status", "no header line")
            rows = rows[1:]
        else:
            require("ID|Name|Status" not in rows, "-l printed the header line")
        listed = {}
        for r in rows:
            sid, rest_ = r.split("|", 1)
            name, status = rest_.rsplit("|", 1)
            listed[sid] = (name, status)
        return listed

    def c_listing(self):
        listed = self.listing("list")
        bare = self.listing("list-bare", "-l")
        require(bare == listed, "-l lists %r, -L lists %r" % (bare, listed))
        for s in self.servers():
            if s["name"] == SPECIAL_NAME:
                continue
            require(listed.get(s["id"]) == (s["name"], s["status"]),
                    "server %s is listed as %r, nova has %r" % (s["id"], listed.get(s["id"]), (s["name"], s["status"])))
        return "%d servers" % len(listed)

    def c_special_listing(self):
        listed = self.listing("list-special-name")
        require(listed.get(self.special) == (SPECIAL_NAME, "ACTIVE"),
                "listed as %r, nova has %r" % (listed.get(self.special), (SPECIAL_NAME, "ACTIVE")))

    def c_paged_listing(self):
        self.write_config(self.c.front_paged)
        try:
            listed = self.listing("list-paged")
        except CheckFailed as e:
            raise CheckFailed("%s; nova's first page ends with %s" % (e, self.paged_links()))
        finally:
            self.write_config(self.c.front)
        servers = self.servers()
        require(len(servers) > self.c.page_limit, "only %d servers" % len(servers))
        missing = [s["id"] for s in servers if s["id"] not in listed]
        require(not missing, "servers missing from the paged listing: %s" % missing)
        return "%d servers over pages of %d" % (len(listed), self.c.page_limit)

    def paged_links(self):
        with open(os.path.join(self.c.log, "front-paged.log")) as f:
            for line in f:
                e = json.loads(line)
                if e["method"] == "GET" and "/servers/detail" in e["path"] and e["status"] == 200:
                    reply = json.loads(e["reply"])
                    return json.dumps({"servers_links": reply.get("servers_links")})
        return "(no server list seen)"

    def c_null_members(self):
        notes = []
        for vid in (self.web_root, self.web_data):
            v = self.volume(vid)
            require(v["description"] is None, "volume %s has description %r" % (vid, v["description"]))
            notes.append("%s: description null, volume_type %s" % (v["name"], json.dumps(v["volume_type"])))
        return "; ".join(notes)

    def after_backup(self, code, label):
        require(code == 0, "%s exited %d" % (label, code))
        left = self.leftovers(self.originals)
        require(not left, "; ".join(left))

    def c_full_backup(self):
        code, _, _ = self.backup("backup-full", self.web, "web-full")
        self.after_backup(code, "the full backup")

    def c_incremental_backup(self):
        for vid in (self.web_root, self.web_data):
            self.write_lv(vid, 4 * MIB, os.urandom(1 * MIB))
            self.write_lv(vid, 1000 * MIB, os.urandom(2 * MIB))
        code, _, _ = self.backup("backup-incremental", self.web, "web-incr", "web-full")
        self.after_backup(code, "the incremental backup")
        self.expected = {"web-root": self.digest(self.web_root), "web-data": self.digest(self.web_data)}

    def restored(self, before, names):
        """The volumes a restore made, by name: those not in `before`."""
        found = {}
        for v in self.volumes():
            if v["id"] not in before and v.get("name") in names:
                found.setdefault(v["name"], []).append(v)
        return found

    def c_restore(self):
        self.restore_code = None
        self.before_restore = {v["id"] for v in self.volumes()}
        self.servers_before = {s["id"] for s in self.servers()}
        code, _, _ = self.restore("restore-full", "web-full", False)
        require(code == 0, "the restore of web-full (not last) exited %d" % code)
        code, _, _ = self.restore("restore-incremental", "web-incr", True, "web-full")
        self.restore_code = code
        require(code == 0, "the restore of web-incr (last) exited %d" % code)
        new = [s for s in self.servers() if s["id"] not in self.servers_before]
        require(len(new) == 1, "%d new servers" % len(new))
        require(new[0]["name"] == "ks-web_2", "the new server is named %r" % new[0]["name"])
        self.wait_server(new[0]["id"], "ACTIVE", 60)
        self.restored_server = new[0]["id"]
        return "server %s ACTIVE" % new[0]["id"]

    def c_restored_bytes(self):
        found = self.restored(self.before_restore, set(self.expected))
        require(set(found) == set(self.expected), "restored volumes: %s" % sorted(found))
        for name, vols in sorted(found.items()):
            require(len(vols) == 1, "%d restored volumes named %s" % (len(vols), name))
            require(self.digest(vols[0]["id"]) == self.expected[name],
                    "restored %s (%s) differs from the original at the incremental backup" % (name, vols[0]["id"]))
            self.originals.add(vols[0]["id"])
            if self.restore_code != 0:
                self.failed_restores.add(vols[0]["id"])
        return ", ".join("%s=%s" % (n, v[0]["id"]) for n, v in sorted(found.items()))

    def c_restored_server_volumes(self):
        want = {v["id"] for vols in self.restored(self.before_restore, set(self.expected)).values() for v in vols}
        # The module does not wait for the attachments to the new server.
        try:
            rest.wait_for("the restored volumes on the new server",
                          lambda: set(self.attached_to(self.restored_server)) == want, 120, 1)
        except TimeoutError:
            pass
        attached = set(self.attached_to(self.restored_server))
        require(attached == want, "the new server has %s, the restore made %s" % (sorted(attached), sorted(want)))
        root = [v for v in self.volumes() if v["id"] in want and v["name"] == "web-root"]
        require(root and root[0]["bootable"] == "true", "the restored web-root is not bootable")

    def c_nothing_left(self):
        left = self.leftovers(self.originals)
        require(not left, "; ".join(left))
        if self.failed_restores:
            return "kept, as after any failed restore: the restored volumes %s" % ", ".join(sorted(self.failed_restores))

    def c_special_backup(self):
        code, _, _ = self.backup("backup-special-name", self.special, "special-full")
        self.after_backup(code, "the backup")
        self.special_expected = self.digest(self.special_root)

    def c_special_restore(self):
        before = {v["id"] for v in self.volumes()}
        servers_before = {s["id"] for s in self.servers()}
        code, _, _ = self.restore("restore-special-name", "special-full", True)
        found = self.restored(before, {"special-root"})
        for vols in found.values():
            self.originals.update(v["id"] for v in vols)
            if code != 0:
                self.failed_restores.update(v["id"] for v in vols)
        vols = found.get("special-root", [])
        same = len(vols) == 1 and self.digest(vols[0]["id"]) == self.special_expected
        require(code == 0, "the restore exited %d (the restored volume %s the original)"
                % (code, "equals" if same else "does not equal"))
        new = [s for s in self.servers() if s["id"] not in servers_before]
        require(len(new) == 1, "%d new servers" % len(new))
        require(new[0]["name"] == SPECIAL_NAME + "_2", "the new server is named %r, not %r"
                % (new[0]["name"], SPECIAL_NAME + "_2"))
        self.wait_server(new[0]["id"], "ACTIVE", 60)
        require(same, "the restored volume differs")

    def c_shelved_backup(self):
        self.m.post("%s/servers/%s/action" % (self.nova, self.special), {"shelve": None})
        self.wait_server(self.special, "SHELVED_OFFLOADED")
        server = self.c.admin.get("%s/servers/%s" % (self.nova, self.special))["server"]
        require(server.get("OS-EXT-SRV-ATTR:host", "") is None,
                "the shelved server's host is %r, not null" % server.get("OS-EXT-SRV-ATTR:host"))
        nulls = ", ".join(sorted(k for k, v in server.items() if v is None))
        state = "nova gives null: %s; its volume is %s" % (nulls, self.volume(self.special_root)["status"])
        mark = self.front_lines()
        code, _, _ = self.backup("backup-shelved", self.special, "special-shelved")
        refused = [e for e in self.exchanges(mark) if e["status"] >= 400]
        if code != 0 and refused and all(e["method"] == "POST" and e["path"].endswith("/snapshots") and
                                         "current status is: reserved" in e["reply"] for e in refused):
            # The description was read; what stops the backup is cinder, which
            # snapshots no volume of a shelved server, even with force.
            left = self.leftovers(self.originals)
            require(not left, "; ".join(left))
            return "%s; the module read the description, cinder refuses the snapshot: %s" % (
                state, json.loads(refused[0]["reply"]).get("badRequest", {}).get("message", refused[0]["reply"]))
        self.after_backup(code, "the backup of the shelved server (%s)" % state)
        return state

    def run_all(self):
        self.prepare()
        self.check("discovery and client check (-t), the login's password holding a double quote and a backslash",
                   self.c_client_check)
        self.check("client check (-t) over HTTPS: enable_ssl yes refused without ca_info, passed with it",
                   self.c_tls_client_check)
        self.check("server listing (-L with its header, -l without)", self.c_listing)
        self.check("server name with a double quote, a backslash and non-ASCII letters listed verbatim",
                   self.c_special_listing)
        self.check("server list paged by nova's max_limit", self.c_paged_listing)
        self.check("volumes with description null (cinder's own)", self.c_null_members)
        full, incr = "full backup of a server with two volumes", "incremental backup after changing bytes"
        restore = "restore of the chain as a new server that becomes ACTIVE"
        equal = "restored volumes byte-equal to the originals at the backup"
        self.check(full, self.c_full_backup)
        self.check(incr, self.c_incremental_backup, [full])
        self.check(restore, self.c_restore, [incr])
        self.check(equal, self.c_restored_bytes, [incr])
        self.check("restored boot volume bootable and both volumes on the new server",
                   self.c_restored_server_volumes, [restore])
        self.check("nothing left in cinder or on the Kestrova VM", self.c_nothing_left, [incr])
        special = "backup of the server with the special name"
        self.check(special, self.c_special_backup)
        self.check("restore of the server with the special name as <name>_2, ACTIVE, equal bytes",
                   self.c_special_restore, [special])
        self.check("backup of a shelved server: its description with OS-EXT-SRV-ATTR:host null read",
                   self.c_shelved_backup)
        # The moments in between, on servers of their own (fault_checks.py
        # builds on this module, so it comes in only now).
        import fault_checks
        fault_checks.FaultChecks(self).run_all(self.check)
        self.check("nothing left at the end", self.c_nothing_left)

    def all_passed(self):
        return bool(self.results) and all(r[1] == "PASS" for r in self.results)

    def summary(self):
        lines = ["", "==== scripts/test-cloud summary"]
        for name, outcome, detail, _ in self.results:
            lines.append("%s  %s%s" % (outcome, name, (": " + detail.splitlines()[0]) if detail else ""))
        for name, outcome, detail, evidence in self.results:
            if outcome == "FAIL":
                lines.append("\n---- FAIL %s\n%s" % (name, detail))
                if evidence:
                    lines.append(evidence)
        count = {o: sum(1 for r in self.results if r[1] == o) for o in ("PASS", "FAIL", "SKIP")}
        lines.append("\n%d passed, %d failed, %d skipped" % (count["PASS"], count["FAIL"], count["SKIP"]))
        return "\n".join(lines)
