"""The control plane of scripts/test-cloud: Debian's keystone, nova (fake
compute driver), cinder (LVM driver on the LVM stand-in), neutron (ML2, one
flat network), placement and rabbitmq, all as plain processes on 127.0.0.1
with their configuration, databases (one MariaDB), logs and state under one
work directory, behind the path-mapping front (front.py) that publishes them as
the module expects: <front>/keystone/, <front>/nova-api/, <front>/cinder/.

Runs inside the test sandbox with a private /dev (the LVM stand-in and the
device mapper make nodes there). Every process it starts is listed in
W/pids ("pid name"), so scripts/test-cloud can end them even when this
program is gone.
"""

import concurrent.futures
import json
import os
import signal
import socket
import subprocess
import sys
import time

import rest

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
VOLUME_GROUP = "ks-cloud-vg"
SERVICES = ("nova", "cinder", "neutron", "placement")
REGION = "RegionOne"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def entry(module, fn="main"):
    """argv that runs a console entry point of a Debian OpenStack package."""
    return [PY, "-c", "import sys; from %s import %s as f; sys.exit(f())" % (module, fn)]


class Cloud:
    def __init__(self, work, page_limit=2):
        self.w = work
        self.etc, self.log, self.state = (os.path.join(work, d) for d in ("etc", "log", "state"))
        for d in (self.etc, self.log, self.state, os.path.join(work, "home")):
            os.makedirs(d, exist_ok=True)
        self.password = "ks-cloud-secret"
        # The module's own login: a password with a double quote and a
        # backslash, which the module must send JSON-escaped.
        self.user_password = 'ks"backup\\pass'
        self.page_limit = page_limit
        names = ("front", "front_paged", "front_tls", "keystone", "keystone_paged", "nova", "nova_paged", "cinder", "neutron",
                 "placement", "rabbit", "rabbit_dist", "epmd", "mysql")
        self.ports = {n: free_port() for n in names}
        self.front = "http://127.0.0.1:%d" % self.ports["front"]
        self.front_paged = "http://127.0.0.1:%d" % self.ports["front_paged"]
        # The first front once more over HTTPS, with a certificate of a CA
        # of the run's own (tls/ca.pem).
        self.front_tls = "https://127.0.0.1:%d" % self.ports["front_tls"]
        self.tls_ca = os.path.join(work, "tls", "ca.pem")
        self.keystone = "http://127.0.0.1:%d" % self.ports["keystone"]
        self.nova = "http://127.0.0.1:%d" % self.ports["nova"]
        self.cinder = "http://127.0.0.1:%d" % self.ports["cinder"]
        self.neutron = "http://127.0.0.1:%d" % self.ports["neutron"]
        self.placement = "http://127.0.0.1:%d" % self.ports["placement"]
        self.procs = []  # (name, Popen)
        self.db_url = "mysql+pymysql://ks:%s@127.0.0.1:%d" % (self.password, self.ports["mysql"])
        self.lvm = [PY, os.path.join(HERE, "..", "standins", "lvm", "lvm.py"), "--state", os.path.join(work, "lvm")]

    # ---- processes ------------------------------------------------------------------

    def env(self, **extra):
        e = {"PATH": PATH, "HOME": os.path.join(self.w, "home"), "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
             "PYTHONDONTWRITEBYTECODE": "1", "PYTHONPATH": HERE}
        e.update(extra)
        return e

    def run(self, name, argv, log="setup", **env):
        """Runs a set-up command to its end; its output goes to log/<log>.log."""
        path = os.path.join(self.log, log + ".log")
        with open(path, "a") as out:
            out.write("\n$ %s\n" % " ".join(argv))
            out.flush()
            r = subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT, env=self.env(**env), cwd=self.w)
        if r.returncode != 0:
            raise RuntimeError("%s failed (exit %d): see %s" % (name, r.returncode, path))

    def start(self, name, argv, **env):
        out = open(os.path.join(self.log, name + ".log"), "ab")
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             env=self.env(**env), cwd=self.w, start_new_session=True)
        out.close()
        self.procs.append((name, p))
        with open(os.path.join(self.w, "pids"), "a") as f:
            f.write("%d %s\n" % (p.pid, name))
        return p

    def check_alive(self):
        dead = [(n, p.returncode) for n, p in self.procs if p.poll() is not None]
        if dead:
            raise RuntimeError("service ended: " + ", ".join("%s (exit %s, see log/%s.log)" % (n, c, n)
                                                              for n, c in dead))

    def wait_port(self, name, port, timeout=120):
        def probe():
            self.check_alive()
            with socket.socket() as s:
                s.settimeout(1)
                return s.connect_ex(("127.0.0.1", port)) == 0
        rest.wait_for(name + " to listen on port %d" % port, probe, timeout, 0.2)

    def stop(self):
        for _, p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        end = time.time() + 15
        for _, p in reversed(self.procs):
            try:
                p.wait(max(0.1, end - time.time()))
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        subprocess.run(self.lvm + ["teardown"], env=self.env(), stdout=subprocess.DEVNULL)

    # ---- configuration --------------------------------------------------------------

    def values(self, service=""):
        v = dict(front=self.front, keystone=self.keystone, db=self.db_url, etc=self.etc, state=self.state,
                 log=self.log, service=service, service_password=self.password,
                 transport_url="rabbit://guest:guest@127.0.0.1:%d/" % self.ports["rabbit"],
                 nova_port=self.ports["nova"], nova_paged_port=self.ports["nova_paged"],
                 cinder_port=self.ports["cinder"], neutron_port=self.ports["neutron"],
                 page_limit=self.page_limit, volume_group=VOLUME_GROUP)
        with open(os.path.join(HERE, "etc", "authtoken.inc")) as f:
            v["authtoken"] = f.read().format(**v)
        return v

    def write(self, template, target, service="", **overrides):
        with open(os.path.join(HERE, "etc", template)) as f:
            text = f.read().format(**dict(self.values(service), **overrides))
        path = os.path.join(self.etc, target)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    # ---- the services ---------------------------------------------------------------

    def start_mysql(self):
        """MariaDB for every service: sqlite's one writer at a time makes
        cinder's and keystone's concurrent requests fail."""
        d = os.path.join(self.w, "mysql")
        os.makedirs(d, exist_ok=True)
        common = ["--no-defaults", "--datadir=" + os.path.join(d, "data"), "--user=root"]
        self.run("mariadb-install-db", ["mariadb-install-db"] + common + ["--skip-test-db",
                                                                       "--auth-root-authentication-method=socket"])
        self.start("mariadb", ["mariadbd"] + common + [
            "--socket=" + os.path.join(d, "sock"), "--port=%d" % self.ports["mysql"], "--bind-address=127.0.0.1",
            "--pid-file=" + os.path.join(d, "pid"), "--skip-name-resolve", "--skip-log-bin",
            "--max-connections=2000", "--innodb-buffer-pool-size=256M", "--innodb-flush-log-at-trx-commit=0",
            "--character-set-server=utf8mb4", "--collation-server=utf8mb4_general_ci"])
        self.wait_port("mariadb", self.ports["mysql"])
        databases = ("keystone", "nova_api", "nova_cell0", "nova", "cinder", "neutron", "placement")
        sql = "".join("CREATE DATABASE %s; " % n for n in databases)
        sql += "CREATE USER 'ks'@'127.0.0.1' IDENTIFIED BY '%s'; GRANT ALL ON *.* TO 'ks'@'127.0.0.1';" % self.password
        self.run("create databases", ["mariadb", "--no-defaults", "--socket=" + os.path.join(d, "sock"),
                                      "-u", "root", "-e", sql])

    def start_rabbit(self):
        # epmd runs in the foreground as one of ours: the one Erlang would
        # start by itself leaves its session and outlives everything.
        self.start("epmd", ["epmd", "-port", str(self.ports["epmd"]), "-address", "127.0.0.1"])
        self.wait_port("epmd", self.ports["epmd"])
        d = os.path.join(self.w, "rabbit")
        for sub in ("mnesia", "log"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        with open(os.path.join(d, "rabbitmq.conf"), "w") as f:
            f.write("listeners.tcp.default = 127.0.0.1:%d\n" % self.ports["rabbit"])
        with open(os.path.join(d, "enabled_plugins"), "w") as f:
            f.write("[].\n")
        self.start("rabbitmq", ["/usr/lib/rabbitmq/bin/rabbitmq-server"],
                   RABBITMQ_CONF_ENV_FILE=os.path.join(d, "no-env"), RABBITMQ_NODENAME="ks-cloud@localhost",
                   RABBITMQ_CONFIG_FILE=os.path.join(d, "rabbitmq.conf"),
                   RABBITMQ_ENABLED_PLUGINS_FILE=os.path.join(d, "enabled_plugins"),
                   RABBITMQ_MNESIA_BASE=os.path.join(d, "mnesia"), RABBITMQ_LOG_BASE=os.path.join(d, "log"),
                   RABBITMQ_PID_FILE=os.path.join(d, "pid"), RABBITMQ_NODE_IP_ADDRESS="127.0.0.1",
                   RABBITMQ_DIST_PORT=str(self.ports["rabbit_dist"]), ERL_EPMD_PORT=str(self.ports["epmd"]),
                   ERL_EPMD_ADDRESS="127.0.0.1", HOME=d)

    def setup_keystone(self):
        conf = self.write("keystone.conf", "keystone/keystone.conf")
        for d in ("fernet-keys", "credential-keys"):
            os.makedirs(os.path.join(self.etc, "keystone", d), exist_ok=True)
        km = ["keystone-manage", "--config-file", conf]
        self.run("keystone db_sync", km + ["db_sync"], "setup-keystone")
        self.run("keystone fernet_setup", km + ["fernet_setup", "--keystone-user", "root", "--keystone-group", "root"],
                 "setup-keystone")
        self.run("keystone credential_setup",
                 km + ["credential_setup", "--keystone-user", "root", "--keystone-group", "root"], "setup-keystone")
        self.run("keystone bootstrap", km + ["bootstrap", "--bootstrap-password", self.password,
                                             "--bootstrap-admin-url", self.keystone + "/v3/",
                                             "--bootstrap-internal-url", self.keystone + "/v3/",
                                             "--bootstrap-public-url", self.keystone + "/v3/",
                                             "--bootstrap-region-id", REGION], "setup-keystone")

    def launch_keystone(self):
        self.start("keystone", [PY, os.path.join(HERE, "wsgi.py"), str(self.ports["keystone"]),
                                "keystone.server.wsgi:initialize_public_application"],
                   OS_KEYSTONE_CONFIG_DIR=os.path.join(self.etc, "keystone"))
        # The same identity service once more for the paged front, whose
        # discovery documents must point back through that front.
        self.write("keystone.conf", "keystone-paged/keystone.conf", front=self.front_paged)
        self.start("keystone-paged", [PY, os.path.join(HERE, "wsgi.py"), str(self.ports["keystone_paged"]),
                                      "keystone.server.wsgi:initialize_public_application"],
                   OS_KEYSTONE_CONFIG_DIR=os.path.join(self.etc, "keystone-paged"))
        self.wait_port("keystone", self.ports["keystone"])
        self.wait_port("keystone-paged", self.ports["keystone_paged"])

    def setup_identity(self):
        """Service users, the catalog, and the project and user the module works as."""
        self.admin = rest.Session(self.keystone, "admin", self.password, project_name="admin")
        self.admin_project = self.admin.login()["token"]["project"]["id"]
        k = self.keystone + "/v3"
        roles = {r["name"]: r["id"] for r in self.admin.get(k + "/roles")["roles"]}
        roles["service"] = self.admin.post(k + "/roles", {"role": {"name": "service"}})["role"]["id"]
        service_project = self.admin.post(k + "/projects", {"project": {"name": "service", "domain_id": "default"}})
        sp = service_project["project"]["id"]
        for s in SERVICES:
            u = self.admin.post(k + "/users", {"user": {"name": s, "password": self.password,
                                                        "domain_id": "default"}})["user"]["id"]
            for role in ("admin", "service"):
                self.admin.put("%s/projects/%s/users/%s/roles/%s" % (k, sp, u, roles[role]))
        catalog = [("nova", "compute", self.nova + "/v2.1"),
                   ("cinderv3", "volumev3", self.cinder + "/v3/%(project_id)s"),
                   ("neutron", "network", self.neutron),
                   ("placement", "placement", self.placement)]
        for name, kind, url in catalog:
            sid = self.admin.post(k + "/services", {"service": {"name": name, "type": kind}})["service"]["id"]
            for iface in ("public", "internal", "admin"):
                self.admin.post(k + "/endpoints", {"endpoint": {"service_id": sid, "interface": iface,
                                                                 "url": url, "region_id": REGION}})
        self.project = self.admin.post(k + "/projects", {"project": {"name": "kestrova", "domain_id": "default"}})[
            "project"]["id"]
        self.user = "ks-backup"
        uid = self.admin.post(k + "/users", {"user": {"name": self.user, "password": self.user_password,
                                                      "domain_id": "default"}})["user"]["id"]
        self.admin.put("%s/projects/%s/users/%s/roles/%s" % (k, self.project, uid, roles["member"]))
        self.member = rest.Session(self.keystone, self.user, self.user_password, project_id=self.project)
        # The administrator's system-scoped token (bootstrap gives admin the
        # system role) is what the module's admin_name login asks for.
        rest.Session(self.keystone, "admin", self.password, system=True).login()

    def setup_placement(self):
        d = os.path.join(self.etc, "placement")
        self.write("placement.conf", "placement/placement.conf", "placement")
        self.run("placement db sync", entry("placement.cmd.manage") + ["--config-file",
                                                                       os.path.join(d, "placement.conf"),
                                                                       "db", "sync"], "setup-placement")

    def launch_placement(self):
        d = os.path.join(self.etc, "placement")
        self.start("placement", [PY, os.path.join(HERE, "wsgi.py"), str(self.ports["placement"]),
                                 "placement.wsgi:init_application"], OS_PLACEMENT_CONFIG_DIR=d)
        self.wait_port("placement", self.ports["placement"])

    def setup_neutron(self):
        conf = self.write("neutron.conf", "neutron/neutron.conf", "neutron")
        self.run("neutron db upgrade", ["neutron-db-manage", "--config-file", conf, "upgrade", "heads"],
                 "setup-neutron")

    def launch_neutron(self):
        conf = os.path.join(self.etc, "neutron", "neutron.conf")
        self.start("neutron-server", entry("neutron.cmd.eventlet.server") + ["--config-file", conf])

    def setup_nova(self):
        conf = self.write("nova.conf", "nova/nova.conf", "nova")
        self.paged_conf = self.write("nova-paged.conf", "nova/nova-paged.conf", "nova")
        for d in ("instances", "lock"):
            os.makedirs(os.path.join(self.state, "nova", d), exist_ok=True)
        nm = entry("nova.cmd.manage") + ["--config-file", conf]
        self.run("nova api_db sync", nm + ["api_db", "sync"], "setup-nova")
        self.run("nova map_cell0", nm + ["cell_v2", "map_cell0", "--database_connection",
                                         self.db_url + "/nova_cell0"], "setup-nova")
        self.run("nova create_cell", nm + ["cell_v2", "create_cell", "--name", "cell1"], "setup-nova")
        self.run("nova db sync", nm + ["db", "sync"], "setup-nova")
        self.nova_conf = conf

    def launch_nova(self):
        conf = self.nova_conf
        self.start("nova-conductor", entry("nova.cmd.conductor") + ["--config-file", conf])
        self.start("nova-scheduler", entry("nova.cmd.scheduler") + ["--config-file", conf])
        self.start("nova-api", entry("nova.cmd.api") + ["--config-file", conf])
        self.start("nova-api-paged", entry("nova.cmd.api") + ["--config-file", conf,
                                                              "--config-file", self.paged_conf])
        self.start("nova-compute", entry("nova.cmd.compute") + ["--config-file", conf])

    def setup_cinder(self):
        conf = self.write("cinder.conf", "cinder/cinder.conf", "cinder")
        self.write("cinder-rootwrap.conf", "cinder/rootwrap.conf")
        os.makedirs(os.path.join(self.state, "cinder", "lock"), exist_ok=True)
        self.run("lvm vgcreate", self.lvm + ["vgcreate", "-L", "200g", VOLUME_GROUP], "setup-cinder")
        self.run("cinder db sync", ["cinder-manage", "--config-file", conf, "db", "sync"], "setup-cinder")

    def launch_cinder(self):
        conf = os.path.join(self.etc, "cinder", "cinder.conf")
        self.start("cinder-api", entry("cinder.cmd.api") + ["--config-file", conf])
        self.start("cinder-scheduler", entry("cinder.cmd.scheduler") + ["--config-file", conf])
        self.start("cinder-volume", entry("cinder.cmd.volume") + ["--config-file", conf])

    def start_fronts(self):
        log = os.path.join(self.log, "front.log")
        cinder = ["--map", "/cinder=%d" % self.ports["cinder"]]
        self.start("front", [PY, os.path.join(HERE, "front.py"), "--port", str(self.ports["front"]), "--log", log,
                             "--map", "/keystone=%d" % self.ports["keystone"],
                             "--map", "/nova-api=%d" % self.ports["nova"]] + cinder)
        self.start("front-paged", [PY, os.path.join(HERE, "front.py"), "--port", str(self.ports["front_paged"]),
                                   "--log", os.path.join(self.log, "front-paged.log"),
                                   "--map", "/keystone=%d" % self.ports["keystone_paged"],
                                   "--map", "/nova-api=%d" % self.ports["nova_paged"]] + cinder)
        cert, key = self.make_tls_certificate()
        self.start("front-tls", [PY, os.path.join(HERE, "front.py"), "--port", str(self.ports["front_tls"]),
                                 "--log", os.path.join(self.log, "front-tls.log"), "--cert", cert, "--key", key,
                                 "--map", "/keystone=%d" % self.ports["keystone"],
                                 "--map", "/nova-api=%d" % self.ports["nova"]] + cinder)

    def make_tls_certificate(self):
        """The CA of tls_ca and a certificate for 127.0.0.1 it signed, by openssl."""
        d = os.path.dirname(self.tls_ca)
        os.makedirs(d, exist_ok=True)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "7"]
        self.run("tls ca", ["openssl", "req", "-x509"] + ec + [
            "-subj", "/CN=ks test-cloud CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", os.path.join(d, "ca.key"),
            "-out", self.tls_ca])
        self.run("tls certificate", ["openssl", "req", "-x509", "-CA", self.tls_ca, "-CAkey",
                                     os.path.join(d, "ca.key")] + ec + [
            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
            "-keyout", os.path.join(d, "front.key"), "-out", os.path.join(d, "front.pem")])
        return os.path.join(d, "front.pem"), os.path.join(d, "front.key")

    def wait_ready(self):
        a = self.admin
        for name in ("nova", "nova_paged", "cinder", "neutron"):
            self.wait_port(name, self.ports[name], 180)
        self.wait_port("front", self.ports["front"])
        self.wait_port("front-paged", self.ports["front_paged"])
        self.wait_port("front-tls", self.ports["front_tls"])
        self.run("neutron agent", [PY, os.path.join(HERE, "neutron_agent.py"), "ks-compute", "--config-file",
                                   os.path.join(self.etc, "neutron", "neutron.conf")])

        def compute_up():
            self.check_alive()
            hv = a.get(self.nova + "/v2.1/os-hypervisors")["hypervisors"]
            return hv and all(h.get("state") == "up" for h in hv)
        rest.wait_for("the compute host", compute_up, 180, 1)

        def volume_up():
            self.check_alive()
            services = a.get(self.cinder + "/v3/%s/os-services" % self.admin_project)["services"]
            return any(s["binary"] == "cinder-volume" and s["state"] == "up" for s in services)
        rest.wait_for("the volume service", volume_up, 180, 1)

        def cell_mapped():
            self.check_alive()
            # discover_hosts_in_cells_interval maps the compute host; until
            # then a server would stay unscheduled.
            out = subprocess.run(entry("nova.cmd.manage") + ["--config-file", self.nova_conf, "cell_v2",
                                                             "list_hosts"], env=self.env(),
                                 capture_output=True, text=True).stdout
            return "ks-compute" in out
        rest.wait_for("the compute host's cell mapping", cell_mapped, 120, 2)

    def setup_network(self):
        n = self.neutron + "/v2.0"
        net = self.admin.post(n + "/networks", {"network": {
            "name": "ks-net", "project_id": self.project, "provider:network_type": "flat",
            "provider:physical_network": "physnet1"}})["network"]
        # A documentation range: an address book entry only, nothing is sent.
        self.admin.post(n + "/subnets", {"subnet": {"network_id": net["id"], "project_id": self.project,
                                                    "ip_version": 4, "cidr": "192.0.2.0/24",
                                                    "enable_dhcp": False}})
        self.network = net["id"]
        self.flavor = self.admin.post(self.nova + "/v2.1/flavors", {"flavor": {
            "name": "ks-tiny", "ram": 64, "vcpus": 1, "disk": 1}})["flavor"]["id"]

    def start_all(self):
        t0 = time.time()
        self.start_rabbit()
        self.start_mysql()
        # The databases of all services at once: each takes tens of seconds.
        with concurrent.futures.ThreadPoolExecutor(5) as pool:
            jobs = [pool.submit(f) for f in (self.setup_keystone, self.setup_placement, self.setup_neutron,
                                             self.setup_cinder, self.setup_nova)]
            for j in jobs:
                j.result()
        self.launch_keystone()
        self.setup_identity()
        self.wait_port("rabbitmq", self.ports["rabbit"])
        self.launch_placement()
        self.launch_neutron()
        self.launch_cinder()
        self.launch_nova()
        self.start_fronts()
        self.wait_ready()
        self.setup_network()
        self.started_in = time.time() - t0
        self.save()

    def save(self):
        info = dict(ports=self.ports, front=self.front, front_paged=self.front_paged, front_tls=self.front_tls,
                    tls_ca=self.tls_ca, keystone=self.keystone,
                    nova=self.nova, cinder=self.cinder, neutron=self.neutron, project=self.project,
                    user=self.user, password=self.password, network=self.network, flavor=self.flavor,
                    volume_group=VOLUME_GROUP)
        with open(os.path.join(self.w, "cloud.json"), "w") as f:
            json.dump(info, f, indent=1)


if __name__ == "__main__":
    # By hand: start the cloud in a directory and keep it until Ctrl-C.
    c = Cloud(sys.argv[1])
    try:
        c.start_all()
        print("cloud is up in %.0f s: %s" % (c.started_in, json.dumps(c.ports)))
        signal.pause()
    finally:
        c.stop()
