// The end-to-end harness itself: the private /dev, real block devices that
// follow attachments through the cloud's API, the virsh and ssh stand-ins,
// and runs of the real program.
#include "e2e/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <map>
#include <memory>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace fs = boost::filesystem;
namespace sc = kstest::standard_cloud;
using kstest::e2e::ChildProcess;
using kstest::e2e::Harness;
using kstest::e2e::ProcessResult;

namespace {

// Plain requests to the cloud's services with a project token, as the module
// makes them.
class Api {
 public:
  // The constructor logs in once with the standard user and password; every later call reuses this
  // one token.
  explicit Api(kstest::FakeCloud& cloud) : cloud_(cloud), token_(cloud.login(sc::user, sc::password)) {}

  // An empty body sends an empty request text, not "{}". Any status of 300 or above throws with
  // the method, path, status and reply body. An empty reply body comes back as JSON null, so a
  // caller that reads members from a DELETE's reply would throw.
  boost::json::value call(std::string const& method, std::string const& path, boost::json::object const& body = {}) {
    kstest::FakeCloudReply const r =
        cloud_.request(method, path, body.empty() ? "" : boost::json::serialize(body),
                       {"X-Auth-Token: " + token_, "Content-Type: application/json"});
    if (r.status >= 300) throw std::runtime_error(method + " " + path + ": " + std::to_string(r.status) + " " + r.body);
    return r.body.empty() ? boost::json::value(nullptr) : boost::json::parse(r.body);
  }

  // Every volume request is scoped to the standard seed's project, the same one the token was
  // issued for.
  std::string volume_path(std::string const& id) { return std::string("/cinder/v3/") + sc::project + "/volumes/" + id; }

  // at() throws when the reply lacks "volume" or "status", so a malformed reply fails the test
  // rather than reading as some status.
  std::string status(std::string const& id) {
    return std::string(call("GET", volume_path(id)).at("volume").at("status").as_string());
  }

  // Polls the volume (each read advances the stand-in's transition) until it
  // shows the status.
  void await(std::string const& id, std::string const& wanted) {
    // There is no sleep between reads, so the bound is 20 reads, not a length of time; a
    // transition that needs more reads throws.
    for (int i = 0; i < 20; ++i)
      if (status(id) == wanted) return;
    throw std::runtime_error("volume " + id + " never became " + wanted);
  }

  // It waits for "available" before returning, so the caller can attach or write the volume at
  // once. With a snapshot id the new volume is made from that snapshot.
  std::string new_volume(int size, std::string const& snapshot = "") {
    boost::json::object v{{"size", size}};
    if (!snapshot.empty()) v["snapshot_id"] = snapshot;
    std::string const id(call("POST", std::string("/cinder/v3/") + sc::project + "/volumes", {{"volume", v}})
                             .at("volume").at("id").as_string());
    await(id, "available");
    return id;
  }

  // Attaches to the server and returns the device the reply names.
  std::string attach(std::string const& server, std::string const& volume) {
    // A null device lets the cloud choose the name. The name returned is the one in the reply,
    // which need not be where the real device appears (see the wrong-name test).
    boost::json::value const r = call("POST", "/nova-api/v2/servers/" + server + "/os-volume_attachments",
                                      {{"volumeAttachment", {{"volumeId", volume}, {"device", nullptr}}}});
    await(volume, "in-use");
    return std::string(r.at("volumeAttachment").at("device").as_string());
  }

  // The volume id stands in the attachment's place in the path; the wait for "available" makes the
  // hooks' removal of the device precede the caller's checks.
  void detach(std::string const& server, std::string const& volume) {
    call("DELETE", "/nova-api/v2/servers/" + server + "/os-volume_attachments/" + volume);
    await(volume, "available");
  }

 private:
  kstest::FakeCloud& cloud_;
  std::string token_;
};

// Reads the whole node as a file, so a block device yields all of its bytes.
std::string read_device(std::string const& path) { return kstest::read_file(path); }

// void because gtest's fatal ASSERT macros may only be used in functions that return void. fsync
// makes the bytes reach the backing file before read_volume looks at it.
void write_device(std::string const& path, std::string const& bytes) {
  int const fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

}  // namespace

// Fails at once outside ctest, where /dev is the host's and the harness must not make nodes there.
TEST(PrivateDev, DevIsAPrivateTmpfsWithTheKestrovaDisk) {
  ASSERT_TRUE(kstest::e2e::private_dev()) << "run through ctest (ks-sandbox --private-dev)";
  struct statfs st {};
  ASSERT_EQ(::statfs("/dev", &st), 0);
  // The cast is needed because the type of f_type differs between platforms.
  EXPECT_EQ(st.f_type, static_cast<decltype(st.f_type)>(TMPFS_MAGIC));
  for (char const* node : {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/loop-control"})
    EXPECT_TRUE(fs::exists(node)) << node;
  // Checks that the basic nodes work for a shell, not merely that they exist.
  EXPECT_EQ(kstest::run("echo x >/dev/null && head -c 3 /dev/zero | wc -c").output, "3\n");

  Harness h;
  ASSERT_TRUE(kstest::e2e::is_block_device("/dev/vda"));
  // /dev/vda must be exactly the size of the Kestrova root file and show its bytes.
  EXPECT_EQ(kstest::e2e::block_device_size("/dev/vda"), fs::file_size(h.kestrova_root_file()));
  EXPECT_EQ(read_device("/dev/vda"), kstest::read_file(h.kestrova_root_file()));
}

TEST(BlockDevices, AttachToTheKestrovaVmMakesTheDeviceAndDetachRemovesIt) {
  Harness h;
  Api api(h.cloud());
  // Sizes are in the cloud's GiB; at 1 MiB each in the standard seed, 2 << 20 (2097152) and 1 <<
  // 20 bytes fill volumes a and b exactly.
  std::string const a = api.new_volume(2), b = api.new_volume(1);
  std::string const bytes_a = kstest::e2e::random_bytes(2 << 20), bytes_b = kstest::e2e::random_bytes(1 << 20);
  h.write_volume(a, bytes_a);
  h.write_volume(b, bytes_b);

  std::string const dev_a = api.attach(sc::kestrova_vm, a), dev_b = api.attach(sc::kestrova_vm, b);
  EXPECT_EQ(dev_a, "/dev/vdb");  // vda is the Kestrova VM's own disk
  EXPECT_EQ(dev_b, "/dev/vdc");
  struct Case {
    std::string volume, device, bytes;
  };
  // Each attached volume must appear as a block device of its own size and bytes, with its by-id
  // link and a loop device over its backing file.
  for (Case const& c : {Case{a, dev_a, bytes_a}, Case{b, dev_b, bytes_b}}) {
    SCOPED_TRACE(c.device);
    ASSERT_TRUE(kstest::e2e::is_block_device(c.device));
    EXPECT_EQ(kstest::e2e::block_device_size(c.device), c.bytes.size());
    EXPECT_EQ(read_device(c.device), c.bytes);
    // The link udev makes for a virtio disk with the volume id as its serial.
    std::string const link = "/dev/disk/by-id/virtio-" + c.volume.substr(0, 20);
    ASSERT_TRUE(fs::is_symlink(link));
    // The link is relative, as udev makes it: ../../vdb from /dev/disk/by-id resolves to /dev/vdb.
    EXPECT_EQ(fs::read_symlink(link).string(), "../../" + fs::path(c.device).filename().string());
    EXPECT_EQ(fs::canonical(link).string(), c.device);
    EXPECT_TRUE(kstest::e2e::loop_bound_to(h.volume_file(c.volume)));
  }
  // Two attachments must not share device numbers, or one device would show the other's volume.
  EXPECT_NE(kstest::e2e::device_numbers(dev_a), kstest::e2e::device_numbers(dev_b));
  ASSERT_EQ(h.block_devices().size(), 2u);

  // Writes through the device reach the volume (a restore's dd).
  std::string const written = kstest::e2e::random_bytes(1 << 20);
  // Bytes written through the device must land in the volume's backing file.
  write_device(dev_b, written);
  EXPECT_EQ(h.read_volume(b), written);

  // Detaching one volume removes only its node, link and loop device; the other stays in place.
  api.detach(sc::kestrova_vm, a);
  // symlink_status, so a dangling link or a node left behind would still count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dev_a)));
  EXPECT_FALSE(fs::exists(fs::symlink_status("/dev/disk/by-id/virtio-" + a.substr(0, 20))));
  EXPECT_FALSE(kstest::e2e::loop_bound_to(h.volume_file(a)));
  EXPECT_TRUE(kstest::e2e::is_block_device(dev_b));
  ASSERT_EQ(h.block_devices().size(), 1u);
  EXPECT_EQ(h.block_devices()[0].volume_id, b);
}

TEST(BlockDevices, AWrongDeviceNameInTheReplyLeavesTheRealDeviceWhereItIs) {
  Harness h;
  Api api(h.cloud());
  std::string const v = api.new_volume(1);
  // The fault rewrites the device name in the attach reply only; the hooks still use the next free
  // name.
  h.cloud().add_fault({{"method", "POST"},
                       {"path", ".*/os-volume_attachments"},
                       {"patch", {{"volumeAttachment", {{"device", "/dev/vdq"}}}}}});
  EXPECT_EQ(api.attach(sc::kestrova_vm, v), "/dev/vdq");
  // Nothing appears under the reported name, while the real device sits at /dev/vdb and the by-id
  // link points there.
  EXPECT_FALSE(fs::exists(fs::symlink_status("/dev/vdq")));
  EXPECT_TRUE(kstest::e2e::is_block_device("/dev/vdb"));
  EXPECT_EQ(fs::canonical("/dev/disk/by-id/virtio-" + v.substr(0, 20)).string(), "/dev/vdb");
}

TEST(BlockDevices, DeviceFaultsShapeWhatAnAttachmentShows) {
  struct Case {
    char const* what;
    boost::json::object faults;
    std::string kind;  // what /dev/vdb is: block, file or none
    bool link;
  };
  // The last case's "volumes" names a volume that is never attached, so the fault does not apply
  // and a normal block device with its link appears.
  for (Case const& c : {Case{"no link from udev", {{"by_id", false}}, "block", false},
                        Case{"a regular file", {{"device", "file"}}, "file", true},
                        Case{"a regular file, no link", {{"device", "file"}, {"by_id", false}}, "file", false},
                        Case{"nothing appears", {{"device", "none"}}, "none", false},
                        Case{"another volume is meant", {{"device", "none"}, {"volumes", {"x"}}}, "block", true}}) {
    SCOPED_TRACE(c.what);
    // A new Harness per case, so every case starts with /dev/vdb free and no device held.
    Harness h;
    Api api(h.cloud());
    std::string const v = api.new_volume(1);
    h.set_device_faults(c.faults);
    EXPECT_EQ(api.attach(sc::kestrova_vm, v), "/dev/vdb");
    fs::file_status const st = fs::symlink_status("/dev/vdb");
    // Exactly one of the three kinds holds: block device, regular file, or nothing at the path.
    EXPECT_EQ(kstest::e2e::is_block_device("/dev/vdb"), c.kind == "block");
    EXPECT_EQ(fs::is_regular_file(st), c.kind == "file");
    EXPECT_EQ(fs::exists(st), c.kind != "none");
    std::string const link = "/dev/disk/by-id/virtio-" + v.substr(0, 20);
    EXPECT_EQ(fs::is_symlink(link), c.link);
    ASSERT_EQ(h.block_devices().size(), 1u);
    EXPECT_EQ(h.block_devices()[0].kind, c.kind);

    // Faults are cleared before the detach; the checks that follow show that the detach removes
    // whatever the attachment made, whatever its kind.
    h.clear_device_faults();
    api.detach(sc::kestrova_vm, v);
    EXPECT_FALSE(fs::exists(fs::symlink_status("/dev/vdb")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(kstest::e2e::loop_bound_to(h.volume_file(v)));
  }
}

// A list of rules shapes each volume's attachment on its own: here one disk
// on a SCSI bus and one whose link udev has not made.
TEST(BlockDevices, FaultRulesApplyPerVolume) {
  Harness h;
  Api api(h.cloud());
  std::string const a = api.new_volume(1), b = api.new_volume(1);
  // The first rule names a and gives it a SCSI link; the second names no volume, so it applies to
  // b and leaves it without a link.
  h.set_device_fault_rules({{{"volumes", {a}}, {"by_id", "scsi"}}, {{"by_id", false}}});
  EXPECT_EQ(api.attach(sc::kestrova_vm, a), "/dev/vdb");
  EXPECT_EQ(api.attach(sc::kestrova_vm, b), "/dev/vdc");
  // The SCSI link's name is a fixed prefix plus the first 20 characters of the volume id.
  std::string const scsi = "/dev/disk/by-id/scsi-0QEMU_QEMU_HARDDISK_" + a.substr(0, 20);
  ASSERT_TRUE(fs::is_symlink(scsi));
  EXPECT_EQ(fs::canonical(scsi).string(), "/dev/vdb");
  // Neither volume gets a virtio link: a has the SCSI one instead and b has none.
  for (std::string const& v : {a, b})
    EXPECT_FALSE(fs::exists(fs::symlink_status("/dev/disk/by-id/virtio-" + v.substr(0, 20)))) << v;
  EXPECT_FALSE(fs::exists(fs::symlink_status("/dev/disk/by-id/scsi-0QEMU_QEMU_HARDDISK_" + b.substr(0, 20))));
  EXPECT_TRUE(kstest::e2e::is_block_device("/dev/vdc"));

  api.detach(sc::kestrova_vm, a);
  EXPECT_FALSE(fs::exists(fs::symlink_status(scsi)));
  api.detach(sc::kestrova_vm, b);
  EXPECT_TRUE(h.block_devices().empty());
}

TEST(BlockDevices, OnlyTheKestrovaVmGetsDevicesAndCopiesOfSnapshotsHoldTheirBytes) {
  Harness h;
  Api api(h.cloud());
  kstest::e2e::Vm const web = h.standard_vm();
  std::string const data = web.volume_ids.at(1);
  std::string const before = h.read_volume(data);

  // force lets the snapshot be taken of the data volume while it is attached to "web".
  std::string const snap(api.call("POST", std::string("/cinder/v3/") + sc::project + "/snapshots",
                                  {{"snapshot", {{"volume_id", data}, {"force", true}, {"name", "s"}}}})
                             .at("snapshot").at("id").as_string());
  // Written after the snapshot: must not reach its copy.
  h.write_volume(data, kstest::e2e::random_bytes(4096));
  // Reading the snapshot three times, as await does for volumes, lets its status move on before a
  // volume is made from it.
  for (int i = 0; i < 3; ++i) api.call("GET", std::string("/cinder/v3/") + sc::project + "/snapshots/" + snap);

  std::string const copy = api.new_volume(2, snap);
  std::string const other = api.new_volume(1);
  // The cloud still names a device for "web", but no node appears and the hooks hold nothing: only
  // attachments to the Kestrova VM make devices.
  EXPECT_EQ(api.attach(sc::web, other), "/dev/vdc");  // web has vda and vdb
  EXPECT_FALSE(fs::exists(fs::symlink_status("/dev/vdc")));
  EXPECT_TRUE(h.block_devices().empty());

  std::string const dev = api.attach(sc::kestrova_vm, copy);
  // The copy shows the bytes from before the later write, while the source volume has changed.
  EXPECT_EQ(read_device(dev), before);
  EXPECT_NE(h.read_volume(data), before);
}

// Leaving the block destroys the Harness, which stops the cloud; every loop device, node and the
// Kestrova disk must go with it.
TEST(BlockDevices, StoppingTheCloudLetsEveryDeviceGo) {
  std::string file;
  {
    Harness h;
    Api api(h.cloud());
    std::string const v = api.new_volume(1);
    file = h.volume_file(v);
    api.attach(sc::kestrova_vm, v);
    ASSERT_TRUE(kstest::e2e::loop_bound_to(file));
  }
  EXPECT_FALSE(kstest::e2e::loop_bound_to(file));
  EXPECT_FALSE(fs::exists(fs::symlink_status("/dev/vdb")));
  EXPECT_FALSE(fs::exists(fs::symlink_status("/dev/vda")));
}

TEST(LoopDevice, RefusesPathsOutsideDevAndExistingNodes) {
  kstest::TempDir d;
  kstest::write_file(d / "f.img", std::string(4096, 'x'));
  std::string const f = (d / "f.img").string();
  // Each of these four paths must throw std::runtime_error rather than bind a loop device.
  for (char const* node : {"/dev/null", "/dev/disk/by-id/x", "/tmp/vdz", "/dev/../tmp/vdz"})
    EXPECT_THROW(kstest::e2e::LoopDevice(node, f), std::runtime_error) << node;
  // A free name directly under /dev is accepted and shows the file's bytes.
  kstest::e2e::LoopDevice ok("/dev/vdz", f);
  EXPECT_EQ(read_device("/dev/vdz"), std::string(4096, 'x'));
}

// Other sandboxes bind and let go of loop devices all the time: a free device
// taken or being let go between the request for one and its binding must not
// fail the set-up, only cost another try. The harness's own devices and the
// cloud stand-in's (in Python) take them side by side.
TEST(LoopDevice, ManyBoundAndReleasedAtOnceEachGetTheirOwn) {
  kstest::TempDir d;
  // 6 threads of 200 rounds each make 1200 bind and release cycles from this process, alongside 3
  // Python processes of 200 each.
  constexpr int kThreads = 6, kRounds = 200;
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    std::string const f = (d / ("f" + std::to_string(t) + ".img")).string();
    // Each thread's file holds its own letter, 'a' to 'f', so a read that shows another letter
    // means a binding to another thread's file.
    kstest::write_file(f, std::string(4096, static_cast<char>('a' + t)));
    threads.emplace_back([t, f, &errors] {
      std::string const node = "/dev/vs" + std::string(1, static_cast<char>('a' + t));
      // Each thread writes only its own slot of errors, so nothing needs a lock; an empty slot
      // means all rounds passed.
      try {
        for (int i = 0; i < kRounds; ++i) {
          // The LoopDevice is destroyed at the end of each round, releasing the binding before the
          // next one.
          kstest::e2e::LoopDevice dev(node, f);
          if (read_device(node) != std::string(4096, static_cast<char>('a' + t)))
            throw std::runtime_error(node + " shows another file");
        }
      } catch (std::exception const& e) {
        errors[t] = e.what();
      }
    });
  }
  // The cloud stand-in's binding (autoclear, let go with its last descriptor)
  // and the LVM stand-in's (kept until detached by name).
  std::string const cloud_binds =
      "import os, sys; sys.path.insert(0, sys.argv[1]); import block_devices as b\n"
      "for i in range(int(sys.argv[3])):\n"
      "    fd, node, rdev, made = b._bind_loop(sys.argv[2])\n"
      "    b._release_loop(fd)\n"
      "    if made: os.unlink(node)\n"
      "print('bound', sys.argv[3])\n";
  std::string const lvm_binds =
      "import sys; sys.path.insert(0, sys.argv[1]); import lvm\n"
      "for i in range(int(sys.argv[3])):\n"
      "    lvm._release_loop(lvm._bind_loop(sys.argv[2]))\n"
      "print('bound', sys.argv[3])\n";
  // Two cloud binders and one LVM binder, each with its own image file.
  std::vector<std::pair<std::string, std::string>> const binders{
      {cloud_binds, KS_STANDINS_DIR "/cloud"}, {cloud_binds, KS_STANDINS_DIR "/cloud"},
      {lvm_binds, KS_STANDINS_DIR "/lvm"}};
  std::vector<std::unique_ptr<ChildProcess>> cloud;
  for (std::size_t p = 0; p < binders.size(); ++p) {
    std::string const f = (d / ("c" + std::to_string(p) + ".img")).string();
    kstest::write_file(f, std::string(4096, 'c'));
    // Each child starts when constructed, so the Python binders run while the threads do; the
    // environment is kept minimal.
    cloud.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-c", binders[p].first, binders[p].second, f,
                                 std::to_string(kRounds)},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"PYTHONDONTWRITEBYTECODE", "1"}}));
  }
  // All threads are joined before the children are awaited, so a slow child cannot hide a thread's
  // failure.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  for (auto& c : cloud) {
    ProcessResult const r = c->wait(std::chrono::seconds(120));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out_lines, std::vector<std::string>{"bound " + std::to_string(kRounds)}) << r.err;
  }
}

// ---- the virsh and ssh stand-ins, as the module's commands reach them --------------

namespace {

ProcessResult run_tool(Harness const& h, std::vector<std::string> argv) {
  return ChildProcess(argv, h.environment()).wait(std::chrono::seconds(30));
}

// A virsh qemu-agent-command call over qemu+ssh to the given host, for domain instance-0000002a,
// with the JSON as its last argument.
ProcessResult agent(Harness const& h, std::string const& json, std::string const& host = "192.168.100.12") {
  return run_tool(h, {"/usr/bin/virsh", "-c", "qemu+ssh://root@" + host + "/system", "qemu-agent-command",
                      "instance-0000002a", json});
}

// path and args go in unescaped, so a test can pass already-escaped text or deliberately break the
// JSON.
std::string exec_json(std::string const& path, std::string const& args) {
  return "{\"execute\": \"guest-exec\", \"arguments\":{\"path\": \"" + path + "\",\"arg\": [" + args + "]}}";
}

// The pid goes in as written, so " 700" or a quoted "\"700\"" can be tried.
std::string status_json(std::string const& pid) {
  return "{\"execute\": \"guest-exec-status\", \"arguments\": {\"pid\": " + pid + "}}";
}

}  // namespace

TEST(VirshStandIn, AnswersLikeTheGuestAgent) {
  Harness h;
  // guest-exec pids count up from next_pid: 700 for the first /s/ok run, then 701, 702 for the odd
  // name, 703, 704 and 705, in call order.
  h.set_virsh_fixture({{"hosts", {"192.168.100.12"}},
                       {"domains", {"instance-0000002a"}},
                       {"next_pid", 700},
                       {"scripts",
                        {{{"path", "/s/ok"}, {"args", {"x"}}, {"exitcode", 4}},
                         {{"path", "/s/ok"}, {"exitcode", 0}, {"polls", 2}},
                         {{"path", "/s/odd name\"'\\"}, {"exitcode", 0}},
                         {{"path", "/s/killed"}, {"signal", 9}},
                         {{"path", "/s/talks"}, {"exitcode", 0}, {"stdout", "hi\n"}, {"stderr", "oops"},
                          {"err_truncated", true}},
                         {{"path", "/s/denied"}, {"exec_error", "Failed to execute child process \u201c/s/denied\u201d "
                                                               "(Permission denied)"}}}}});

  ProcessResult v = run_tool(h, {"/usr/bin/virsh", "-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "9.0.0\n");

  // Two polls still running, then the exit code, then the pid is gone. Each
  // answer is followed by an empty line, as virsh prints it.
  ProcessResult start = agent(h, exec_json("/s/ok", "\"before\""));
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, "{\"return\":{\"pid\":700}}\n\n");
  // polls 2 on the matching rule gives two "not yet exited" answers before the exit code; the
  // leading blank in " 700" still reads as the integer.
  for (char const* reply : {"{\"return\":{\"exited\":false}}\n\n", "{\"return\":{\"exited\":false}}\n\n",
                            "{\"return\":{\"exitcode\":0,\"exited\":true}}\n\n"})
    EXPECT_EQ(agent(h, status_json(" 700")).out, reply);
  // Once the exit has been reported the pid is forgotten, and the next query fails like an unknown
  // pid.
  ProcessResult const gone = agent(h, status_json("700"));
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "\n");
  EXPECT_EQ(gone.err,
            "error: internal error: unable to execute QEMU agent command 'guest-exec-status': Invalid parameter "
            "'pid'\n");

  // The first rule that matches decides: this one only for exactly "x".
  EXPECT_EQ(agent(h, exec_json("/s/ok", "\"x\"")).out, "{\"return\":{\"pid\":701}}\n\n");
  // 701 ran with exactly "x", so the rule with exit code 4 matched before the general /s/ok rule.
  EXPECT_EQ(agent(h, status_json("701")).out, "{\"return\":{\"exitcode\":4,\"exited\":true}}\n\n");
  // A hostile name arrives whole when the JSON escapes it.
  EXPECT_EQ(agent(h, exec_json("/s/odd name\\\"'\\\\", "")).status, 0);
  // A script ended by a signal has no exit code.
  EXPECT_EQ(agent(h, exec_json("/s/killed", "")).status, 0);
  EXPECT_EQ(agent(h, status_json("703")).out, "{\"return\":{\"signal\":9,\"exited\":true}}\n\n");
  // Output only when asked for, in base64; a truncation flag only when set.
  EXPECT_EQ(agent(h, exec_json("/s/talks", "")).status, 0);
  EXPECT_EQ(agent(h, status_json("704")).out, "{\"return\":{\"exitcode\":0,\"exited\":true}}\n\n");
  EXPECT_EQ(agent(h, "{\"execute\": \"guest-exec\", \"arguments\":{\"path\": \"/s/talks\", \"capture-output\": true}}")
                .status,
            0);
  // Only with capture-output does the status carry the output members, and err-truncated appears
  // because the rule sets it.
  EXPECT_EQ(agent(h, status_json("705")).out,
            "{\"return\":{\"exitcode\":0,\"out-data\":\"aGkK\",\"err-data\":\"b29wcw==\",\"err-truncated\":true,"
            "\"exited\":true}}\n\n");

  struct Refusal {
    std::string json, host, message;
  };
  // The shared opening of the message for a script that cannot be started.
  std::string const spawn =
      "internal error: unable to execute QEMU agent command 'guest-exec': Guest agent command failed, error was "
      "'Failed to execute child process \u201c";
  // Every refusal exits 1 with an empty line on stdout: an unlisted path, an exec_error rule, an
  // unescaped quote, a duplicate key, a pid given as a string, an unknown pid and an unlisted
  // host.
  for (Refusal const& r : {Refusal{exec_json("/s/missing", ""), "192.168.100.12",
                                   spawn + "/s/missing\u201d (No such file or directory)'"},
                           Refusal{exec_json("/s/denied", ""), "192.168.100.12",
                                   spawn + "/s/denied\u201d (Permission denied)'"},
                           Refusal{exec_json("/s/odd name\"'\\", ""), "192.168.100.12", "cannot parse json"},
                           Refusal{"{\"execute\": \"guest-exec\", \"execute\": \"x\"}", "192.168.100.12",
                                   "cannot parse json"},
                           Refusal{status_json("\"700\""), "192.168.100.12", "expected: integer"},
                           Refusal{status_json("999"), "192.168.100.12", "Invalid parameter 'pid'"},
                           Refusal{exec_json("/s/ok", ""), "10.9.9.9",
                                   "failed to connect to the hypervisor\nerror: Cannot recv data: ssh: connect to "
                                   "host 10.9.9.9 port 22: Connection refused: Connection reset by peer"}}) {
    SCOPED_TRACE(r.json);
    ProcessResult const res = agent(h, r.json, r.host);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "\n");
    EXPECT_NE(res.err.find("error: "), std::string::npos);
    EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
  }

  // The log holds every call in order, refusals included: the first was "-v", and the second was
  // the first guest-exec, whose argument was "before".
  std::vector<kstest::e2e::VirshCall> const calls = h.virsh_calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, std::vector<std::string>{"-v"});
  EXPECT_EQ(calls[1].request().at("arguments").at("arg").at(0).as_string(), "before");
}

TEST(SshStandIn, AnswersPerHostAndLogsTheCall) {
  Harness h;
  h.set_ssh_fixture({{"hosts", {{"10.1.1.1", {{"exit", 0}}}}}});
  std::vector<std::string> const base = {"/usr/bin/ssh", "-q", "-l", "root"};
  // quiet false removes "-q" at index 1; the host, options and command follow in the order the
  // module uses.
  auto with_host = [&](std::string const& host, bool quiet) {
    std::vector<std::string> a = base;
    if (!quiet) a.erase(a.begin() + 1);
    a.insert(a.end(), {host, "-o", "ConnectTimeout=5", "-o", "BatchMode=yes", "exit 0"});
    return run_tool(h, a);
  };
  EXPECT_EQ(with_host("10.1.1.1", true).status, 0);
  // With -q the refusal prints nothing on stderr; without it the message appears.
  ProcessResult const quiet = with_host("10.2.2.2", true);
  EXPECT_EQ(quiet.status, 255);
  EXPECT_EQ(quiet.err, "");
  ProcessResult const loud = with_host("10.2.2.2", false);
  EXPECT_EQ(loud.err, "ssh: connect to host 10.2.2.2 port 22: Connection refused\n");

  std::vector<boost::json::object> const calls = h.ssh_calls();
  // All three calls are logged, the failed ones too, with host, user, -o options by name and the
  // command.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].at("host").as_string(), "10.1.1.1");
  EXPECT_EQ(calls[0].at("user").as_string(), "root");
  EXPECT_EQ(calls[0].at("options").at("ConnectTimeout").as_string(), "5");
  EXPECT_EQ(calls[0].at("command").at(0).as_string(), "exit 0");
}

// ---- runs of the real program ------------------------------------------------------

TEST(ModuleRuns, ListsTheCloudsServersThroughTheWrittenConfiguration) {
  Harness h;
  // The default VmSpec: "db" with a bootable 2 GiB volume and a 1 GiB one.
  kstest::e2e::Vm const vm = h.make_vm();
  ProcessResult const r = h.run({"-l"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << h.log_text();
  // -l prints one line per server as id|name|status; both the new server and the seed's "web" must
  // appear.
  EXPECT_TRUE(r.has_line(vm.id + "|db|ACTIVE")) << r.out;
  EXPECT_TRUE(r.has_line(std::string(sc::web) + "|web|ACTIVE")) << r.out;
  EXPECT_EQ(vm.volume_ids.size(), 2u);
  // 2 GiB in the cloud's units is 2 << 20 bytes, filled with random bytes, so it is not all zeros.
  EXPECT_EQ(h.read_volume(vm.volume_ids[0]).size(), 2u << 20);
  EXPECT_NE(h.read_volume(vm.volume_ids[0]), std::string(2u << 20, '\0'));

  // A configuration that names another user fails the login.
  kstest::e2e::ModuleConfig bad;
  bad.password = "wrong";
  h.write_config(bad);
  EXPECT_NE(h.run({"-l"}).status, 0);
  // The failed login is reported in the module's log together with the URL it tried.
  EXPECT_NE(h.log_text().find("unable login to url: " + h.cloud().base_url()), std::string::npos) << h.log_text();
}

TEST(ModuleRuns, ASignalReachesTheRunningProgram) {
  Harness h;
  // The GET of the server list is held back 20 seconds, so the program is still waiting when the
  // signal arrives.
  h.cloud().add_fault({{"method", "GET"}, {"path", ".*/servers/detail"}, {"delay", 20}});
  std::unique_ptr<ChildProcess> run = h.start({"-l"});
  // Wait until the program sits in the delayed request, then stop it.
  bool seen = false;
  // Polls the request log at most 200 times, 50 ms apart (about 10 seconds), for the delayed
  // request.
  for (int i = 0; i < 200 && !seen; ++i) {
    for (auto const& e : h.request_log())
      if (std::string(e.at("path").as_string()).find("/servers/detail") != std::string::npos) seen = true;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(seen);
  // The program must end within 15 seconds, before the 20-second delay is over, with exit status
  // 17.
  run->send_signal(SIGTERM);
  ProcessResult const r = run->wait(std::chrono::seconds(15));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 17) << r.out << r.err;
}
