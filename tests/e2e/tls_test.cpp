// The cloud served over HTTPS with certificates of the test's own CA, made
// with openssl: the real program's client check (-t) and listing (-l) with
// enable_ssl and ca_info in their combinations. A certificate that does not
// verify ends the run as an unreachable cloud does, before any request (and
// so any password) reaches the cloud; so does a ca_info that is no regular
// file of a sane size, before libcurl would open it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>

#include "e2e/harness.h"
#include "framework/os_sandbox.h"

namespace sc = kstest::standard_cloud;
using namespace kstest::e2e;

namespace {

// Where Debian's libcurl finds the system's CA store.
char const* const kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
char const* const kDiscoveryError = "Error: int curlAPI::get_api_version(const string&, string&): exception:";
char const* const kUncheckedWarning = "Warning: The certificate of the cloud at ";
char const* const kRequestSig =
    "int curlAPI::process_curl_api_request(const string&, curlAPI::RequestType, string&, const string&, bool, "
    "bool)";

// The whole log line that holds `part`; empty when none does.
std::string line_with(std::string const& text, std::string const& part) {
  auto const at = text.find(part);
  if (at == std::string::npos) return "";
  auto const begin = text.rfind('\n', at);
  auto const end = text.find('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
}

// Runs the program once; `log` gets what it logged (the sandbox's log file
// holds the runs of the earlier rows too).
ProcessResult run_logged(Harness const& h, std::vector<std::string> const& args, std::string& log,
                         std::chrono::seconds limit = std::chrono::seconds(600)) {
  std::size_t const mark = h.log_text().size();
  ProcessResult r = h.run(args, limit);
  log = h.log_text().substr(mark);
  return r;
}

std::size_t count_of(std::string const& text, std::string const& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Tls : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kstest::TempDir();
    ca_ = new kstest::TestCa(dir_->str(), "Kestrova Test CA");
    good_ = new kstest::TestCertificate(ca_->issue("good", "IP:127.0.0.1"));
    expired_ = new kstest::TestCertificate(ca_->issue("expired", "IP:127.0.0.1", true));
  }
  static void TearDownTestSuite() {
    delete good_;
    delete expired_;
    delete ca_;
    delete dir_;
    good_ = expired_ = nullptr;
    ca_ = nullptr;
    dir_ = nullptr;
  }
  static kstest::TempDir* dir_;
  static kstest::TestCa* ca_;
  static kstest::TestCertificate* good_;
  static kstest::TestCertificate* expired_;
};
kstest::TempDir* Tls::dir_ = nullptr;
kstest::TestCa* Tls::ca_ = nullptr;
kstest::TestCertificate* Tls::good_ = nullptr;
kstest::TestCertificate* Tls::expired_ = nullptr;

TEST_F(Tls, ClientCheckAndListing) {
  struct Row {
    char const* name;
    std::vector<std::string> config;  // lines after the harness's "enable_ssl no"; @CA@ is the CA's file
    bool ca_in_system_store;          // the test CA in a private system bundle
    bool expired;                     // the cloud's certificate has expired
    std::string option;               // -t or -l
    int status;
    char const* reason;  // libcurl's reason in the Error line of a refused certificate
    bool warned;         // the Warning that the certificate is not checked
    char const* odd_ca = nullptr;  // shell command over $F, @ODD@ in the config ("": nothing there)
    char const* refusal = nullptr;  // after "ca_info: " in the Error of an odd ca_info; @F@ is its path
  };
  std::string const odd = (*dir_ / "odd-ca").string();
  std::vector<Row> const rows = {
      {"-t, enable_ssl yes without ca_info: refused", {"enable_ssl yes"}, false, false, "-t", 2,
       "SSL certificate problem: unable to get local issuer certificate", false},
      {"-t, enable_ssl yes, ca_info the CA: passes", {"enable_ssl yes", "ca_info @CA@"}, false, false, "-t", 0,
       nullptr, false},
      {"-l, enable_ssl true, the CA in the system's store: passes", {"enable_ssl true"}, true, false, "-l", 0, nullptr,
       false},
      {"-l, enable_ssl yes, ca_info the CA, an expired certificate: refused", {"enable_ssl yes", "ca_info @CA@"},
       false, true, "-l", 2, "SSL certificate problem: certificate has expired", false},
      {"-t, enable_ssl no: passes with one Warning", {}, false, false, "-t", 0, nullptr, true},
      {"-t, ca_info a FIFO: refused at once", {"enable_ssl yes", "ca_info @ODD@"}, false, false, "-t", 2, nullptr,
       false, "mkfifo \"$F\"", "\"@F@\" is a FIFO, not a regular file"},
      {"-l, ca_info a FIFO: refused at once", {"enable_ssl yes", "ca_info @ODD@"}, false, false, "-l", 2, nullptr,
       false, "mkfifo \"$F\"", "\"@F@\" is a FIFO, not a regular file"},
      {"-t, ca_info a folder: refused", {"enable_ssl yes", "ca_info @ODD@"}, false, false, "-t", 2, nullptr, false,
       "mkdir \"$F\"", "\"@F@\" is a folder, not a regular file"},
      {"-l, ca_info a character device: refused", {"enable_ssl yes", "ca_info @ODD@"}, false, false, "-l", 2,
       nullptr, false, "mknod \"$F\" c 1 3", "\"@F@\" is a character device, not a regular file"},
      {"-t, ca_info missing: refused", {"enable_ssl yes", "ca_info @ODD@"}, false, false, "-t", 2, nullptr, false, "",
       "CA file @F@ does not exist on Kestrova VM"},
      {"-l, ca_info the CA padded over the cap: refused", {"enable_ssl yes", "ca_info @ODD@"}, false, false, "-l", 2,
       nullptr, false, "cp \"$CA\" \"$F\" && yes | head -c $((1048577 - $(stat -c %s \"$F\"))) >>\"$F\"",
       "\"@F@\" is too large: 1048577 bytes, over the cap of 1048576 bytes"},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<kstest::ScopedMount> store;
    if (row.ca_in_system_store) {
      std::string const bundle = (*dir_ / "system-bundle.crt").string();
      kstest::write_file(bundle, kstest::read_file(ca_->cert_file()));
      store = std::make_unique<kstest::ScopedMount>(bundle, kSystemBundle, "--bind");
    }
    HarnessOptions o;
    o.kestrova_root_disk = false;
    o.certificate = row.expired ? *expired_ : *good_;
    for (auto line : row.config) {
      boost::algorithm::replace_all(line, "@CA@", ca_->cert_file());
      o.config.extra_lines.push_back(boost::algorithm::replace_all_copy(line, "@ODD@", odd));
    }
    boost::filesystem::remove_all(odd);
    if (row.odd_ca && *row.odd_ca) {
      ASSERT_EQ(kstest::run("F=" + kstest::sh_quote(odd) + " CA=" + kstest::sh_quote(ca_->cert_file()) + "; " +
                            row.odd_ca)
                    .status,
                0);
    }
    Harness h(o);
    std::string log;
    ProcessResult const r = run_logged(h, {row.option}, log, std::chrono::seconds(30));
    EXPECT_FALSE(r.timed_out) << "a ca_info that no one writes may not hold the run";
    EXPECT_EQ(r.status, row.status) << r.out << r.err << log;
    EXPECT_EQ(count_of(log, kUncheckedWarning), row.warned ? 1u : 0u) << log;
    if (row.warned) {
      EXPECT_NE(line_with(log, kUncheckedWarning).find(h.cloud().base_url() + " is not checked: set enable_ssl yes"),
                std::string::npos)
          << log;
    }
    if (row.status == 0) {
      if (row.option == "-l") {
        EXPECT_TRUE(r.has_line(std::string(sc::web) + "|web|ACTIVE")) << r.out;
      }
      continue;
    }
    EXPECT_EQ(h.request_log().size(), 0u) << "nothing, and so no password, may reach the cloud";
    if (row.refusal) {
      std::string const head = "Error: " + std::string(kRequestSig) + ": ca_info: ";
      EXPECT_TRUE(boost::algorithm::ends_with(boost::algorithm::trim_right_copy(line_with(log, head)),
                                              head + boost::algorithm::replace_all_copy(std::string(row.refusal),
                                                                                        "@F@", odd)))
          << log;
      continue;
    }
    std::string const error = line_with(log, kDiscoveryError);
    EXPECT_NE(error.find(row.reason), std::string::npos) << log;
    EXPECT_NE(error.find(" at " + h.cloud().base_url() + "/nova-api/"), std::string::npos) << error;
  }
  boost::filesystem::remove_all(odd);
}

// A cloud that cannot be reached ends the client check with the same exit
// code as a certificate that does not verify, and the Error line names the
// address the same way.
TEST_F(Tls, UnreachableCloudEndsTheSameWay) {
  HarnessOptions o;
  o.kestrova_root_disk = false;
  o.config.url = "https://127.0.0.1:1";
  o.config.extra_lines = {"enable_ssl yes"};
  Harness h(o);
  std::string log;
  ProcessResult const r = run_logged(h, {"-t"}, log);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  std::string const error = line_with(log, kDiscoveryError);
  EXPECT_NE(error.find("Couldn't connect to server"), std::string::npos) << log;
  EXPECT_NE(error.find(" at https://127.0.0.1:1/nova-api/"), std::string::npos) << error;
}

}  // namespace
