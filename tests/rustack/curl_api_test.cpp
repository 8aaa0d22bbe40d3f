// The REST transport against a canned HTTP(S) server on 127.0.0.1: login
// bodies and headers, token extraction, lazy login and the 401 retry,
// version discovery, redirects, time-outs, TLS and verbose masking; and the
// JSON helpers the request bodies and reply walks are built from.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "canned_cloud.h"
#include "common/test_util.h"
#include "framework/os_sandbox.h"
#include "log_capture.h"
#include "rustack/curl_api.h"
#include "rustack/curl_api_ops.h"
#include "standins/cloud/fake_cloud.h"

namespace {

using kstest::CannedCloud;
using kstest::CannedReply;
using kstest::json_reply;
using kstest::token_reply;

// Every field is filled so that the request paths and login bodies the tests compare against
// follow from it. The credentials, domain and project id are exactly what kUserLoginBody and
// kAdminLoginBody spell out, so changing one means changing those strings too. The time-out is
// non-zero because a zero time-out is replaced with 300 and logs a Warning (see TimeOuts). The
// versions v2, v3 and v3 give the /nova-api/v2, /cinder/v3 and /keystone/v3 paths that
// ServiceBases checks.
conf cloud_settings(std::string const& url) {
  conf c;
  c.url = url;
  c.username = "user";
  c.password = "secret";
  c.admin_name = "admin";
  c.admin_password = "adminpw";
  c.domain = "dom";
  c.project_id = "proj";
  c.timeout = 10;
  c.api_version.nova = "v2";
  c.api_version.cinder = "v3";
  c.api_version.keystone = "v3";
  return c;
}

// A reply with a status and a Location header and no body. It defaults to 302, so callers pass
// 301, 303, 307 or 308 to see how each one treats the method and the body.
CannedReply redirect(std::string const& to, int status = 302) {
  CannedReply r;
  r.status = status;
  r.headers = {{"Location", to}};
  return r;
}

// The project-scoped login body is compared with EXPECT_EQ byte for byte, so every blank and brace
// counts. Its values come from cloud_settings: user "user", domain id "dom", password "secret" and
// project id "proj".
std::string const kUserLoginBody =
    R"({ "auth": {"identity": { "methods": ["password"],"password": {"user": { "name": "user","domain": { "id": "dom" },"password": "secret"}}}, "scope": { "project": { "id": "proj"}}}})";
// The system-scoped body has the admin name and password and a "system": {"all": true} scope
// instead of a project. Its spacing differs from the user body (no blank before "scope"), and
// since the comparison is exact, that difference is part of what is checked.
std::string const kAdminLoginBody =
    R"({ "auth": {"identity": { "methods": ["password"],"password": {"user": { "name": "admin","domain": { "id": "dom" },"password": "adminpw"}}},"scope": { "system": { "all": true }}}})";

// Sends everything libcurl and the program write to standard error into a
// file while the object lives.
class StderrCapture {
 public:
  // stderr is flushed before the swap so that text buffered earlier still goes to the real stream.
  // dup keeps the old fd 2, and dup2 puts the file on fd 2. The extra descriptor is then closed so
  // that only fd 2 holds the file. path_ can be built here from dir_ because dir_ is declared, and
  // so constructed, first.
  StderrCapture() : path_((dir_ / "stderr").string()) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  // The stream is restored even when text() was never called, so a failed assertion cannot leave
  // later tests writing into the file.
  ~StderrCapture() { restore(); }
  // The stream is restored before reading: the flush inside restore pushes pending output into the
  // file, and anything written later goes back to the real stderr instead of into the text being
  // read.
  std::string text() {
    restore();
    return kstest::read_file(path_);
  }

 private:
  // A second call returns at once because saved_ is -1 after the first, which lets text() and the
  // destructor both call it.
  void restore() {
    if (saved_ < 0)
      return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  kstest::TempDir dir_;
  std::string path_;
  // -1 marks that fd 2 is already back in place.
  int saved_ = -1;
};

// ------------------------------------------------------------------- login

struct ScopeCase {
  bool admin;
  // The body is a reference to one of the two global strings, which outlive the loop that holds
  // the cases.
  std::string const& body;
  char const* token;
};

TEST(Login, SendsTheDocumentedBodyAndHeadersForEachScope) {
  // Each scope gets a fresh cloud holding two queued replies: a token for the login, then an empty
  // object for the GET. CannedCloud answers requests in the order the replies are queued.
  for (ScopeCase const c : {ScopeCase{false, kUserLoginBody, "project-token"},
                            ScopeCase{true, kAdminLoginBody, "system-token"}}) {
    SCOPED_TRACE(c.admin ? "system scope" : "project scope");
    CannedCloud cloud({token_reply(c.token), json_reply("{}")});
    conf const settings = cloud_settings(cloud.url());
    curlAPI api(settings);
    ASSERT_EQ(api.login(c.admin), 0);
    std::string reply;
    // The last two flags are read by these tests as which scope's token to use and whether to send
    // a token at all. Here it is the same scope that just logged in, with a token.
    ASSERT_EQ(api.process_curl_api_request(api.compute_base() + "/servers/detail", curlAPI::GET, reply, "",
                                           c.admin, true),
              0);
    auto const r = cloud.requests();
    // Two requests (the login and the GET) prove that the token stored by login() is reused rather
    // than fetched again.
    ASSERT_EQ(r.size(), 2u) << "the stored token must be reused, not a second login";
    EXPECT_EQ(r[0].method, "POST");
    EXPECT_EQ(r[0].path, "/keystone/v3/auth/tokens");
    EXPECT_EQ(r[0].body, c.body);
    EXPECT_EQ(r[0].header("Accept"), "application/json");
    EXPECT_EQ(r[0].header("Content-Type"), "application/json");
    // The login request itself carries no token, only the JSON Accept and Content-Type headers.
    EXPECT_FALSE(r[0].has_header("X-Auth-Token"));
    EXPECT_EQ(r[1].method, "GET");
    EXPECT_EQ(r[1].path, "/nova-api/v2/servers/detail");
    EXPECT_EQ(r[1].header("X-Auth-Token"), c.token);
    EXPECT_EQ(r[1].header("Accept"), "application/json");
    EXPECT_EQ(r[1].header("Content-Type"), "application/json");
  }
}

TEST(Login, CredentialsWithQuotesAndBackslashesStayValidJson) {
  // Two token replies are queued, one for each scope's login. No other request is made.
  CannedCloud cloud({token_reply("t"), token_reply("t2")});
  conf settings = cloud_settings(cloud.url());
  settings.username = "us\"er";
  settings.password = "pa\\ss\"wo\nrd\x01";
  settings.domain = "dom\\";
  // This project id closes the string and the objects around it and tries to open a member "x".
  // Correct escaping keeps it as the text of one value, which the size check on "auth" confirms
  // below.
  settings.project_id = "pro\"}}, \"x\": {\"";
  settings.admin_name = "ad\"min";
  settings.admin_password = "\\\"";
  curlAPI api(settings);
  ASSERT_EQ(api.login(false), 0);
  ASSERT_EQ(api.login(true), 0);
  auto const r = cloud.requests();
  ASSERT_EQ(r.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(r[i].body);
    boost::json::value body;
    // boost::json::parse throws on any body that escaping left invalid, so ASSERT_NO_THROW stops
    // the case before the .at() walk.
    ASSERT_NO_THROW(body = boost::json::parse(r[i].body));
    auto const& user = body.at("auth").at("identity").at("password").at("user");
    EXPECT_EQ(user.at("name").as_string(), i == 0 ? settings.username : settings.admin_name);
    EXPECT_EQ(user.at("password").as_string(), i == 0 ? settings.password : settings.admin_password);
    EXPECT_EQ(user.at("domain").at("id").as_string(), settings.domain);
  }
  boost::json::value const body = boost::json::parse(r[0].body);
  EXPECT_EQ(body.at("auth").at("scope").at("project").at("id").as_string(), settings.project_id);
  // "auth" must hold exactly two members, identity and scope. A project id that broke out of its
  // string would have added a third.
  EXPECT_EQ(body.at("auth").as_object().size(), 2u) << "no member may be smuggled in";
}

struct TokenCase {
  char const* what;
  std::string raw_headers;
  std::string body;
  // A null token means the case expects login to return 2 and to log that no token was found.
  char const* token;  // nullptr: the login must fail
};

TEST(Login, TakesTheTokenHeaderLineAlone) {
  // The token must come from the header whose name is exactly X-Subject-Token, in any case, with
  // blanks and tabs around the value removed. Examples: "X-Subject-Token-Id: wrong" placed first
  // must not match, and "X-SUBJECT-TOKEN:   tokC  \t " gives "tokC". A bare line feed also ends
  // the line. An empty value, or the header text appearing only in the body, gives no token.
  TokenCase const cases[] = {
      {"Vary header follows", "X-Subject-Token: tokA\r\nVary: X-Auth-Token\r\n", "{}", "tokA"},
      {"name in lower case", "x-subject-token: tokB\r\nvary: X-Auth-Token\r\n", "{}", "tokB"},
      {"blanks around the value", "X-SUBJECT-TOKEN:   tokC  \t \r\n", "{}", "tokC"},
      {"another header follows", "X-Subject-Token: tokD\r\nX-Openstack-Request-Id: req-1\r\n", "{}", "tokD"},
      {"similar header name first", "X-Subject-Token-Id: wrong\r\nX-Subject-Token: tokE\r\n", "{}", "tokE"},
      {"line ends with a bare line feed", "X-Subject-Token: tokF\n", "{}", "tokF"},
      {"no token header", "Vary: X-Auth-Token\r\n", "{}", nullptr},
      {"empty token header", "X-Subject-Token: \r\n", "{}", nullptr},
      {"token only in the body", "", "X-Subject-Token: tokG\r\n", nullptr},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own LogCapture, so log.contains cannot match a line left by an earlier
    // case.
    kstest::LogCapture log;
    CannedReply login;
    login.status = 201;
    login.raw_headers = c.raw_headers;
    login.body = c.body;
    CannedCloud cloud({login, json_reply("{}")});
    conf const settings = cloud_settings(cloud.url());
    curlAPI api(settings);
    if (!c.token) {
      // A missing token is result 2 and a logged Error. The case then skips the GET, since its
      // second queued reply is never needed.
      EXPECT_EQ(api.login(false), 2);
      EXPECT_TRUE(log.contains("Error: int curlAPI::login(bool): can't get token from the server response"))
          << log.text();
      continue;
    }
    ASSERT_EQ(api.login(false), 0) << log.text();
    std::string reply;
    // The GET after a good login must carry exactly the token that was extracted, which r[1] then
    // shows.
    ASSERT_EQ(api.process_curl_api_request(api.compute_base() + "/servers", curlAPI::GET, reply, "", false, true),
              0);
    auto const r = cloud.requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].header("X-Auth-Token"), c.token);
  }
}

TEST(Login, TransferFailureIsResultTwo) {
  kstest::LogCapture log;
  // Nothing listens on port 1, so the connection fails. login() still returns 2, and it logs the
  // exception instead of letting it escape.
  conf const settings = cloud_settings("http://127.0.0.1:1");
  curlAPI api(settings);
  EXPECT_EQ(api.login(true), 2);
  EXPECT_TRUE(log.contains("int curlAPI::login(bool): exception:")) << log.text();
}

// ---------------------------------------------------------- token handling

TEST(Request, LogsInLazilyOncePerScopeAndOnlyWhenAsked) {
  // Six replies are traced in order. The first GET logs in (ptok) and gets {"a":1}. The second GET
  // reuses ptok. The admin GET logs in for the system scope (stok) and is sent with it. The last
  // request asks for no token, so no login happens.
  CannedCloud cloud({token_reply("ptok"), json_reply("{\"a\":1}"), json_reply("{}"), token_reply("stok"),
                     json_reply("{}"), json_reply("{}")});
  conf const settings = cloud_settings(cloud.url());
  curlAPI api(settings);
  std::string reply;
  std::string const url = api.compute_base() + "/servers";
  ASSERT_EQ(api.process_curl_api_request(url, curlAPI::GET, reply, "", false, true), 0);
  EXPECT_EQ(reply, "{\"a\":1}");
  // last_http_code is the GET's 200, not the 201 of the login that preceded it.
  EXPECT_EQ(api.last_http_code(), 200);
  ASSERT_EQ(api.process_curl_api_request(url, curlAPI::GET, reply, "", false, true), 0);
  ASSERT_EQ(api.process_curl_api_request(url, curlAPI::GET, reply, "", true, true), 0);
  // With the token flag false, the request goes out without X-Auth-Token or Content-Type, and its
  // Accept is not JSON, as r[5] checks.
  ASSERT_EQ(api.process_curl_api_request(settings.url + "/nova-api/", curlAPI::GET, reply, "", false, false), 0);

  auto const r = cloud.requests();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].body, kUserLoginBody);
  EXPECT_EQ(r[1].header("X-Auth-Token"), "ptok");
  EXPECT_EQ(r[2].header("X-Auth-Token"), "ptok");
  EXPECT_EQ(r[3].body, kAdminLoginBody);
  EXPECT_EQ(r[4].header("X-Auth-Token"), "stok");
  EXPECT_EQ(r[5].path, "/nova-api/");
  EXPECT_FALSE(r[5].has_header("X-Auth-Token"));
  EXPECT_FALSE(r[5].has_header("Content-Type"));
  EXPECT_NE(r[5].header("Accept"), "application/json");
}

TEST(Request, FailedLazyLoginStillSendsTheRequestOnce) {
  kstest::LogCapture log;
  // The 401 login reply carries no X-Subject-Token, so the lazy login fails. The request is still
  // sent once, without a token.
  CannedCloud cloud({json_reply(R"({"error": {"code": 401}})", 401),
                     json_reply(R"({"error": {"code": 401, "message": "no token"}})", 401)});
  conf const settings = cloud_settings(cloud.url());
  curlAPI api(settings);
  std::string reply;
  // The call returns 0 even though the cloud answered 401. The caller gets the error body in reply
  // and the code from last_http_code.
  ASSERT_EQ(api.process_curl_api_request(api.compute_base() + "/servers", curlAPI::GET, reply, "", true, true), 0);
  EXPECT_EQ(reply, R"({"error": {"code": 401, "message": "no token"}})");
  EXPECT_EQ(api.last_http_code(), 401);
  auto const r = cloud.requests();
  // A login that never produced a token does not trigger the re-login path, so exactly two
  // requests are made.
  ASSERT_EQ(r.size(), 2u) << "a token that was never good gets no second login";
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[1].method, "GET");
  EXPECT_TRUE(log.contains("can't get token from the server response"));
}

struct RetryCase {
  curlAPI::RequestType type;
  char const* method;
  std::string body;
};

TEST(Request, RejectedTokenGetsOneNewLoginAndOneResend) {
  // GET, DELETE and POST each go through the same sequence. On the second call, the cloud rejects
  // tok1 with 401. One new login (tok2) follows, and the same method, path and body are sent
  // again.
  for (auto const& c : {RetryCase{curlAPI::GET, "GET", ""}, RetryCase{curlAPI::DELETE, "DELETE", ""},
                        RetryCase{curlAPI::POST, "POST", R"({"volume": {"size": 1}})"}}) {
    SCOPED_TRACE(c.method);
    kstest::LogCapture log;
    CannedCloud cloud({token_reply("tok1"), json_reply("{\"first\":1}"),
                       json_reply(R"({"error": {"code": 401}})", 401), token_reply("tok2"),
                       json_reply("{\"second\":2}")});
    conf const settings = cloud_settings(cloud.url());
    curlAPI api(settings);
    std::string reply;
    std::string const url = api.storage_base("proj") + "/volumes/v1";
    // The first call logs in lazily and gets {"first":1} with tok1.
    ASSERT_EQ(api.process_curl_api_request(url, c.type, reply, c.body, false, true), 0);
    EXPECT_EQ(reply, "{\"first\":1}");
    ASSERT_EQ(api.process_curl_api_request(url, c.type, reply, c.body, false, true), 0);
    EXPECT_EQ(reply, "{\"second\":2}");
    EXPECT_EQ(api.last_http_code(), 200);

    auto const r = cloud.requests();
    // Five requests: login, first request, rejected request, new login, resend. Requests 1, 2 and
    // 4 are the data requests, which must be identical apart from the token.
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].method, "POST");
    EXPECT_EQ(r[3].method, "POST");
    EXPECT_EQ(r[3].body, kUserLoginBody);
    for (int i : {1, 2, 4}) {
      EXPECT_EQ(r[i].method, c.method);
      EXPECT_EQ(r[i].path, "/cinder/v3/proj/volumes/v1");
      EXPECT_EQ(r[i].body, c.body);
    }
    EXPECT_EQ(r[2].header("X-Auth-Token"), "tok1");
    EXPECT_EQ(r[4].header("X-Auth-Token"), "tok2");
    // The re-login is announced with a Warning, and the caller still sees success.
    EXPECT_TRUE(log.contains("Warning: ")) << log.text();
  }
}

TEST(Request, RetryHappensOnlyOnce) {
  {
    SCOPED_TRACE("the resent request is rejected too");
    // The resend is rejected as well. No third login follows: the second 401 body is handed back,
    // and the sixth queued reply is never asked for.
    CannedCloud cloud({token_reply("tok1"), json_reply("{}"), json_reply("{\"e\":1}", 401), token_reply("tok2"),
                       json_reply("{\"e\":2}", 401), json_reply("{}")});
    conf const settings = cloud_settings(cloud.url());
    curlAPI api(settings);
    std::string reply;
    std::string const url = api.compute_base() + "/servers";
    ASSERT_EQ(api.process_curl_api_request(url, curlAPI::GET, reply, "", false, true), 0);
    ASSERT_EQ(api.process_curl_api_request(url, curlAPI::GET, reply, "", false, true), 0);
    EXPECT_EQ(reply, "{\"e\":2}");
    EXPECT_EQ(api.last_http_code(), 401);
    EXPECT_EQ(cloud.requests().size(), 5u);
  }
  {
    SCOPED_TRACE("the new login fails");
    // The new login is answered 500, so no token is obtained and no resend happens. The caller
    // gets the first 401 body, and only four requests are made.
    CannedCloud cloud({token_reply("tok1"), json_reply("{}"), json_reply("{\"e\":1}", 401),
                       json_reply("{}", 500), json_reply("{}")});
    conf const settings = cloud_settings(cloud.url());
    curlAPI api(settings);
    std::string reply;
    std::string const url = api.compute_base() + "/servers";
    ASSERT_EQ(api.process_curl_api_request(url, curlAPI::GET, reply, "", false, true), 0);
    ASSERT_EQ(api.process_curl_api_request(url, curlAPI::GET, reply, "", false, true), 0);
    EXPECT_EQ(reply, "{\"e\":1}");
    // The code reported is the 401 of the rejected request, not the 500 of the failed login.
    EXPECT_EQ(api.last_http_code(), 401) << "the code of the reply handed back, not of the login";
    EXPECT_EQ(cloud.requests().size(), 4u);
  }
}

TEST(Request, NonTokenRequestIsNotRetriedOn401) {
  // With the token flag false, a 401 is final: one request is sent, and the second queued reply
  // stays unused.
  CannedCloud cloud({json_reply("{}", 401), json_reply("{}")});
  conf const settings = cloud_settings(cloud.url());
  curlAPI api(settings);
  std::string reply;
  ASSERT_EQ(api.process_curl_api_request(settings.url + "/cinder/", curlAPI::GET, reply, "", false, false), 0);
  EXPECT_EQ(cloud.requests().size(), 1u);
}

// ------------------------------------------------------- version discovery

struct VersionCase {
  char const* what;
  std::string body;
  int result;
  char const* version;
  // A null log means the case checks only the result and the version, not any message.
  char const* log;  // expected message, or nullptr
};

TEST(VersionDiscovery, ComputeAndStorageVersions) {
  VersionCase const cases[] = {
      {"current among others", R"({"versions": [{"id": "v2.0", "status": "SUPPORTED"}, {"id": "v2.1", "status": "CURRENT"}]})", 0, "v2.1", nullptr},
      {"two current: the later wins", R"({"versions": [{"id": "v3.0", "status": "CURRENT"}, {"id": "v3.7", "status": "CURRENT"}]})", 0, "v3.7", nullptr},
      {"none current", R"({"versions": [{"id": "v2.0", "status": "SUPPORTED"}]})", 2, "", nullptr},
      {"empty object", "{}", 2, "", ": json object value is empty. Expected nova-api versions info"},
      {"member not an array", R"({"versions": {"id": "v2.1"}})", 2, "", ": json is not an array of nova-api versions"},
      {"empty array", R"({"versions": []})", 2, "", ": array of nova-api versions is empty"},
      {"element not an object", R"({"versions": ["v2.1"]})", 2, "", ": json value is not an object: nova-api version"},
      {"empty element", R"({"versions": [{}]})", 2, "", ": json object value is empty. Expected nova-api version"},
      {"second array without current", R"({"a": [{"id": "v2.1", "status": "CURRENT"}], "b": 5})", 2, "", ": json is not an array of nova-api versions"},
      {"top level array", "[1]", 2, "", ": json value is not an object"},
      {"not JSON", "<html>gateway</html>", 2, "", "int curlAPI::get_api_version(const string&, string&): json: "},
      {"empty reply", "", 2, "", "int curlAPI::get_api_version(const string&, string&): json: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    kstest::LogCapture log;
    CannedCloud cloud({json_reply(c.body)});
    conf const settings = cloud_settings(cloud.url());
    curlAPI api(settings);
    // The value is set to "stale" first, which proves that a failed discovery clears the version
    // to empty instead of leaving it as it was.
    std::string version = "stale";
    EXPECT_EQ(api.get_api_version("nova-api", version), c.result);
    EXPECT_EQ(version, c.version);
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
    auto const r = cloud.requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].method, "GET");
    EXPECT_EQ(r[0].path, "/nova-api/");
    // Version discovery is a GET on /<service>/ without a token, so no login reply is queued.
    EXPECT_FALSE(r[0].has_header("X-Auth-Token"));
  }
}

TEST(VersionDiscovery, StoragePathAndUnreachableCloud) {
  {
    // The cinder versions are read from /cinder/ in the same way as nova's.
    CannedCloud cloud({json_reply(R"({"versions": [{"id": "v3.0", "status": "CURRENT"}]})")});
    conf const settings = cloud_settings(cloud.url());
    curlAPI api(settings);
    std::string version;
    EXPECT_EQ(api.get_api_version("cinder", version), 0);
    EXPECT_EQ(version, "v3.0");
    EXPECT_EQ(cloud.requests().at(0).path, "/cinder/");
  }
  kstest::LogCapture log;
  conf const settings = cloud_settings("http://127.0.0.1:1");
  curlAPI api(settings);
  std::string version;
  // Both discovery calls catch the connection failure, return 2 and log an "exception:" line under
  // their own signature.
  EXPECT_EQ(api.get_api_version("cinder", version), 2);
  EXPECT_EQ(api.get_keystone_api_version(version), 2);
  EXPECT_TRUE(log.contains("int curlAPI::get_api_version(const string&, string&): exception:")) << log.text();
  EXPECT_TRUE(log.contains("int curlAPI::get_keystone_api_version(string&): exception:")) << log.text();
}

TEST(VersionDiscovery, IdentityVersion) {
  VersionCase const cases[] = {
      {"stable", R"({"version": {"id": "v3.14", "status": "stable", "links": []}})", 0, "v3.14", nullptr},
      {"other status", R"({"version": {"id": "v3.14", "status": "current"}})", 2, "", nullptr},
      {"empty id", R"({"version": {"id": "", "status": "stable"}})", 2, "", nullptr},
      {"no id", R"({"version": {"status": "stable"}})", 2, "", nullptr},
      {"empty object", "{}", 2, "", ": json object value is empty. Expected keystone versions info"},
      {"no version member", R"({"versions": {"values": []}})", 2, "",
       ": json object value doesn't contain \"version\" key. Expected keystone versions info"},
      {"version not an object", R"({"version": "v3"})", 2, "",
       ": json object value doesn't contain \"version\" key. Expected keystone versions info"},
      {"not JSON", "oops", 2, "", "int curlAPI::get_keystone_api_version(string&): json: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    kstest::LogCapture log;
    CannedCloud cloud({json_reply(c.body)});
    conf const settings = cloud_settings(cloud.url());
    curlAPI api(settings);
    std::string version = "stale";
    EXPECT_EQ(api.get_keystone_api_version(version), c.result);
    EXPECT_EQ(version, c.version);
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
    auto const r = cloud.requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, "/keystone/");
    EXPECT_FALSE(r[0].has_header("X-Auth-Token"));
  }
}

// keystone's root answers 300 with its versions and a Location of the v3
// document under its published address, which may be another host or port
// than the configured one: a request without credentials follows it there.
TEST(VersionDiscovery, IdentityRootRedirectIsFollowedToAnyHttpAddress) {
  std::string const v3 = R"({"version": {"id": "v3.14", "status": "stable"}})";
  // The root reply: status 300, a versions body, and a Location that points wherever the case
  // needs. The redirect is followed for the version document instead of this body being read.
  auto root = [](std::string const& location) {
    CannedReply r;
    r.status = 300;
    r.body = R"({"versions": {"values": [{"id": "v3.14", "status": "stable"}]}})";
    r.headers = {{"Content-Type", "application/json"}, {"Location", location}};
    return r;
  };
  {
    SCOPED_TRACE("another port");
    // The v3 document is served by a second canned server on its own port, and the first server's
    // Location points there.
    CannedCloud internal({json_reply(v3)});
    CannedCloud cloud({root(internal.url() + "/v3/")});
    conf const settings = cloud_settings(cloud.url());
    curlAPI api(settings);
    std::string version;
    EXPECT_EQ(api.get_keystone_api_version(version), 0);
    EXPECT_EQ(version, "v3.14");
    // The followed request reaches the other port at /v3/, still without a token.
    ASSERT_EQ(internal.requests().size(), 1u);
    EXPECT_EQ(internal.requests()[0].path, "/v3/");
    EXPECT_FALSE(internal.requests()[0].has_header("X-Auth-Token"));
  }
  {
    SCOPED_TRACE("another host name, same port");
    // The test expects the canned server to put its own port in place of @PORT@, so "localhost"
    // reaches the same server under a different host name. The Host header checked below shows
    // that name.
    CannedCloud cloud({root("http://localhost:@PORT@/keystone/v3/"), json_reply(v3)});
    conf const settings = cloud_settings(cloud.url());
    curlAPI api(settings);
    std::string version;
    EXPECT_EQ(api.get_keystone_api_version(version), 0);
    EXPECT_EQ(version, "v3.14");
    auto const r = cloud.requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].path, "/keystone/v3/");
    // The port is the text after the last ':' of the server's URL.
    EXPECT_EQ(r[1].header("Host"), "localhost:" + cloud.url().substr(cloud.url().rfind(':') + 1));
  }
  {
    SCOPED_TRACE("not over http");
    kstest::LogCapture log;
    CannedCloud cloud({root("file:///etc/hostname")});
    conf const settings = cloud_settings(cloud.url());
    curlAPI api(settings);
    std::string version;
    // A Location on a scheme other than http or https is refused. Discovery returns 2 and logs the
    // refused target and the rule.
    EXPECT_EQ(api.get_keystone_api_version(version), 2);
    EXPECT_TRUE(log.contains("int curlAPI::get_keystone_api_version(string&): exception:refused a redirect from " +
                             cloud.url() + " to 'file:///etc/hostname': only http and https addresses are followed"))
        << log.text();
  }
  {
    SCOPED_TRACE("the compute versions the same way");
    // Compute discovery follows the same 300 redirect to another port and reads the CURRENT
    // version there.
    CannedCloud internal({json_reply(R"({"versions": [{"id": "v2.1", "status": "CURRENT"}]})")});
    CannedCloud cloud({root(internal.url() + "/")});
    conf const settings = cloud_settings(cloud.url());
    curlAPI api(settings);
    std::string version;
    EXPECT_EQ(api.get_api_version("nova-api", version), 0);
    EXPECT_EQ(version, "v2.1");
  }
}

TEST(VersionDiscovery, PathSegmentIsTheIdUpToItsFirstPoint) {
  struct {
    char const* id;
    bool ok;
    char const* segment;
  } const cases[] = {
      {"v2.1", true, "v2"}, {"v3.0", true, "v3"},  {"v3.14", true, "v3"}, {"v3", true, "v3"},
      {"v21.3", true, "v21"}, {"v2.10", true, "v2"}, {"", false, ""},    {"v", false, ""},
      {"v.1", false, ""},   {"2.1", false, ""},    {".1", false, ""},    {"vx.1", false, ""},
      {"v2a.1", false, ""}, {"V2.1", false, ""},   {"v2/x.1", false, ""},
  };
  for (auto const& c : cases) {
    std::string segment = "stale";
    EXPECT_EQ(curlAPI::api_path_segment(c.id, segment), c.ok) << c.id;
    EXPECT_EQ(segment, c.segment) << c.id;
  }
}

// --------------------------------------------------------------- transport

TEST(Transport, MethodsAndBodies) {
  // The third reply has an empty body, so the final reply must end up empty, not "stale".
  CannedCloud cloud({json_reply("{}"), json_reply("{}"), json_reply("")});
  conf const settings = cloud_settings(cloud.url());
  curlAPI api(settings);
  std::string reply = "stale";
  std::string const body = R"({"server": {"name": "a b"}})";
  ASSERT_EQ(api.process_curl_api_request(settings.url + "/x", curlAPI::POST, reply, body, false, false), 0);
  // A body passed with GET or DELETE is not sent; the canned server records an empty body for
  // both.
  ASSERT_EQ(api.process_curl_api_request(settings.url + "/y", curlAPI::GET, reply, "ignored", false, false), 0);
  ASSERT_EQ(api.process_curl_api_request(settings.url + "/z", curlAPI::DELETE, reply, "ignored", false, false), 0);
  EXPECT_EQ(reply, "");
  auto const r = cloud.requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].body, body);
  EXPECT_EQ(r[1].method, "GET");
  EXPECT_EQ(r[1].body, "");
  EXPECT_EQ(r[2].method, "DELETE");
  EXPECT_EQ(r[2].body, "");
}

TEST(Transport, ServiceBases) {
  // Each base is the URL plus the service path and the configured version; storage also appends
  // the project id given.
  conf settings = cloud_settings("https://cloud.example:8443");
  curlAPI api(settings);
  EXPECT_EQ(api.compute_base(), "https://cloud.example:8443/nova-api/v2");
  EXPECT_EQ(api.storage_base("p1"), "https://cloud.example:8443/cinder/v3/p1");
  EXPECT_EQ(api.identity_base(), "https://cloud.example:8443/keystone/v3");
}

TEST(Transport, RedirectsStayOnHttpAndAreBounded) {
  {
    SCOPED_TRACE("to file://");
    CannedCloud cloud({redirect("file:///etc/hostname")});
    conf const settings = cloud_settings(cloud.url());
    curlAPI api(settings);
    std::string reply;
    EXPECT_THROW(api.process_curl_api_request(settings.url + "/a", curlAPI::GET, reply, "", false, false),
                 std::runtime_error);
    EXPECT_EQ(reply.find(kstest::read_file("/etc/hostname")), std::string::npos);
  }
  {
    SCOPED_TRACE("over http");
    // A relative Location on the same server is followed, and the moved path's reply is what the
    // caller gets.
    CannedCloud cloud({redirect("/moved"), json_reply("{\"moved\":true}")});
    conf const settings = cloud_settings(cloud.url());
    curlAPI api(settings);
    std::string reply;
    ASSERT_EQ(api.process_curl_api_request(settings.url + "/a", curlAPI::GET, reply, "", false, false), 0);
    EXPECT_EQ(reply, "{\"moved\":true}");
    ASSERT_EQ(cloud.requests().size(), 2u);
    EXPECT_EQ(cloud.requests()[1].path, "/moved");
  }
  {
    SCOPED_TRACE("in a loop");
    // Twenty redirects are queued, but the transfer stops after six requests: the first plus five
    // followed redirects. It then throws, and the other fourteen replies are never asked for.
    std::vector<CannedReply> loop(20, redirect("/loop"));
    CannedCloud cloud(loop);
    conf const settings = cloud_settings(cloud.url());
    curlAPI api(settings);
    std::string reply;
    EXPECT_THROW(api.process_curl_api_request(settings.url + "/loop", curlAPI::GET, reply, "", false, false),
                 std::runtime_error);
    EXPECT_EQ(cloud.requests().size(), 6u) << "the first request and five redirects";
  }
}

TEST(Redirects, WithinTheOriginKeepTheTokenAndTheMethod) {
  std::string const body = R"({"volume": {"size": 1}})";
  struct {
    int status;
    curlAPI::RequestType type;
    char const* then_method;
    std::string then_body;
  } const cases[] = {
      {307, curlAPI::POST, "POST", body},
      {308, curlAPI::POST, "POST", body},
      {302, curlAPI::POST, "GET", ""},
      {303, curlAPI::POST, "GET", ""},
      {301, curlAPI::DELETE, "DELETE", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.then_method);
    // Three replies are queued: the lazy login's token, the redirect to /moved on the server's own
    // port, and the moved resource.
    CannedCloud cloud({token_reply("tok"), redirect("http://127.0.0.1:@PORT@/moved", c.status),
                       json_reply("{\"moved\":true}")});
    conf const settings = cloud_settings(cloud.url());
    curlAPI api(settings);
    std::string reply;
    ASSERT_EQ(api.process_curl_api_request(settings.url + "/a", c.type, reply, c.type == curlAPI::POST ? body : "",
                                           false, true),
              0);
    EXPECT_EQ(reply, "{\"moved\":true}");
    EXPECT_EQ(api.last_http_code(), 200);
    auto const r = cloud.requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].path, "/moved");
    EXPECT_EQ(r[2].method, c.then_method);
    EXPECT_EQ(r[2].body, c.then_body);
    EXPECT_EQ(r[2].header("X-Auth-Token"), "tok");
  }
  {
    SCOPED_TRACE("a login moved with its body");
    // A 307 on the login itself is followed with the same body, and the token comes from the reply
    // at the new path.
    CannedCloud cloud({redirect("/keystone/v3/auth/tokens/", 307), token_reply("tok")});
    conf const settings = cloud_settings(cloud.url());
    curlAPI api(settings);
    EXPECT_EQ(api.login(false), 0);
    auto const r = cloud.requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].path, "/keystone/v3/auth/tokens/");
    EXPECT_EQ(r[1].body, kUserLoginBody);
  }
}

// The cloud answers a lazy login, then redirects a GET (302) and a second
// login (307) to `target`: both fail before anything is sent there.
void expect_redirect_refused(CannedCloud const& cloud, conf const& settings, std::string const& target,
                             kstest::LogCapture const& log) {
  // get_server_list logs in lazily (tok-1), and its GET is answered with a 302 to the target,
  // which is refused, giving 2. The next login(false) is answered with a 307 to the same target
  // and is refused too.
  curlAPI api(settings);
  std::vector<rustack_vm_info> list;
  EXPECT_EQ(api.get_server_list(list), 2);
  EXPECT_EQ(api.login(false), 2);
  std::string const refused = ": exception:refused a redirect from " + cloud.url() + " to '" + target + "'";
  EXPECT_TRUE(log.contains("get_server_list(std::vector<rustack_vm_info>&)" + refused)) << log.text();
  EXPECT_TRUE(log.contains("int curlAPI::login(bool)" + refused)) << log.text();
  auto const r = cloud.requests();
  // Exactly three requests reach the cloud itself. The GET carried tok-1 only to the cloud that
  // issued it, never to the redirect target.
  ASSERT_EQ(r.size(), 3u) << "the login, the GET and the second login, nothing more";
  EXPECT_EQ(r[1].header("X-Auth-Token"), "tok-1");
}

TEST(Redirects, ToAnotherOriginAreRefusedAndGetNoCredentials) {
  // The second server has replies ready in case a request did arrive; the final check requires
  // that none did.
  CannedCloud other({json_reply("{}"), json_reply("{}")});
  struct {
    char const* what;
    std::string location;
  } const cases[] = {
      {"another port", other.url() + "/servers"},
      {"another host, same port", "http://localhost:@PORT@/servers"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    kstest::LogCapture log;
    CannedCloud cloud({token_reply("tok-1"), redirect(c.location), redirect(c.location, 307)});
    // The log names the target with the real port, so @PORT@ is replaced here with the port taken
    // from the server's URL.
    std::string const target =
        boost::algorithm::replace_all_copy(c.location, "@PORT@", cloud.url().substr(cloud.url().rfind(':') + 1));
    expect_redirect_refused(cloud, cloud_settings(cloud.url()), target, log);
  }
  EXPECT_TRUE(other.requests().empty());
}

TEST(Transport, TimeOuts) {
  {
    SCOPED_TRACE("a slow reply ends the transfer");
    CannedReply slow = json_reply("{}");
    // The reply is held back for 3 against a time-out of 1, so the transfer must end with a
    // runtime_error whose text names "Timeout" and the URL.
    slow.delay = 3;
    CannedCloud cloud({slow});
    conf settings = cloud_settings(cloud.url());
    settings.timeout = 1;
    curlAPI api(settings);
    std::string reply;
    try {
      api.process_curl_api_request(settings.url + "/slow", curlAPI::GET, reply, "", false, false);
      ADD_FAILURE() << "no time-out";
    } catch (std::runtime_error const& e) {
      EXPECT_NE(std::string(e.what()).find("Timeout"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(" at " + settings.url + "/slow"), std::string::npos) << e.what();
    }
  }
  {
    SCOPED_TRACE("a time-out of 0 would mean none at all");
    kstest::LogCapture log;
    CannedCloud cloud({json_reply("{}")});
    conf settings = cloud_settings(cloud.url());
    // A zero time-out is not passed on as it is. The request still succeeds, and a Warning says
    // that 300 is used for 'timeout'.
    settings.timeout = 0;
    curlAPI api(settings);
    std::string reply;
    EXPECT_EQ(api.process_curl_api_request(settings.url + "/x", curlAPI::GET, reply, "", false, false), 0);
    EXPECT_TRUE(log.contains("Warning: ")) << log.text();
    EXPECT_TRUE(log.contains("'timeout', using 300")) << log.text();
  }
  // valid_timeout returns a non-zero value unchanged and turns 0 into 300; its second argument is
  // only the setting's name for the message.
  EXPECT_EQ(curlAPI::valid_timeout(7, "volume_attachment_timeout"), 7u);
  EXPECT_EQ(curlAPI::valid_timeout(0, "volume_attachment_timeout"), 300u);
}

// --------------------------------------------------------------------- TLS

// Debian's libcurl reads the system's CA store from this bundle (and the
// folder beside it); no environment variable moves it.
char const* const kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// openssl's verdict on `cert` for 127.0.0.1 against the bundle `ca_file`
// and the system's CA folder, as libcurl looks: empty when it verifies, else
// the reason ("certificate has expired").
std::string openssl_verdict(std::string const& ca_file, std::string const& cert) {
  // -verify_ip makes openssl check the certificate's IP subject name as well, matching the address
  // that libcurl connects to.
  auto const r = kstest::run("openssl verify -CAfile " + kstest::sh_quote(ca_file) +
                             " -CApath /etc/ssl/certs -verify_ip 127.0.0.1 " + kstest::sh_quote(cert));
  // Exit status 0 means the certificate verified, which is reported as an empty verdict.
  if (r.status == 0)
    return "";
  std::smatch m;
  // Only the text after "lookup: " on the first error line is kept. When no such line exists, the
  // whole output is returned so that a mismatch shows why.
  if (!std::regex_search(r.output, m, std::regex("error [0-9]+ at [0-9]+ depth lookup: ([^\n]*)")))
    return "openssl verify failed without a reason: " + r.output;
  return m[1];
}

// The first log line that holds `part`, empty when none does.
std::string line_with(std::string const& text, std::string const& part) {
  auto const at = text.find(part);
  if (at == std::string::npos)
    return "";
  // The search goes back from the match to the previous line feed. On the first line it finds
  // none, and the line starts at 0.
  auto const begin = text.rfind('\n', at);
  auto const end = text.find('\n', at);
  // For "a\nb X c\nd" and part "X": at=4, begin=1, end=7, giving substr(2, 5) = "b X c". When the
  // last line has no line feed, end is npos and the rest of the text is taken.
  return text.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
}

class Tls : public testing::Test {
 protected:
  // The CAs and certificates are made once for the whole suite and kept in static members, which
  // every test in it reads.
  static void SetUpTestSuite() {
    dir_ = new kstest::TempDir();
    boost::filesystem::create_directories(*dir_ / "ca");
    boost::filesystem::create_directories(*dir_ / "other");
    ca_ = new kstest::TestCa((*dir_ / "ca").string(), "Kestrova Test CA");
    other_ca_ = new kstest::TestCa((*dir_ / "other").string(), "Another Test CA");
    // "good" and "expired" get the loopback IP as their subject name, and "other-host" only a DNS
    // name, so it fails the host check. The third argument asks for an expired certificate only
    // for "expired".
    for (char const* name : {"good", "other-host", "expired"})
      certs_[name] = ca_->issue(name, name == std::string("other-host") ? "DNS:cloud.other.test" : "IP:127.0.0.1",
                                name == std::string("expired"));
    // These two files make ca_info point at something that holds no certificate, for the rows
    // where libcurl cannot load a CA at all.
    kstest::write_file(*dir_ / "not-a-certificate.pem", "no certificate here\n");
    kstest::write_file(*dir_ / "empty.pem", "");
    boost::filesystem::create_directories(*dir_ / "ca-folder");
    boost::filesystem::copy_file(ca_->cert_file(), *dir_ / "ca-folder" / "test-ca.pem");
    // openssl rehash creates the hash-named links that a CA folder lookup uses to find the test CA
    // in ca-folder.
    ASSERT_EQ(kstest::run("openssl rehash " + kstest::sh_quote((*dir_ / "ca-folder").string())).status, 0);
    // The fixture itself, judged by openssl.
    ASSERT_EQ(openssl_verdict(ca_->cert_file(), certs_["good"].cert_file), "");
    ASSERT_EQ(openssl_verdict(ca_->cert_file(), certs_["expired"].cert_file), "certificate has expired");
    ASSERT_NE(openssl_verdict(ca_->cert_file(), certs_["other-host"].cert_file), "");
    ASSERT_NE(openssl_verdict(other_ca_->cert_file(), certs_["good"].cert_file), "");
    // The good certificate must fail against the system bundle, so that rows without ca_info fail
    // because the test CA is unknown, not for some other reason.
    ASSERT_NE(openssl_verdict(kSystemBundle, certs_["good"].cert_file), "");
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete other_ca_;
    delete dir_;
    // The pointers are reset after the deletes so that nothing can reach the freed objects later.
    ca_ = other_ca_ = nullptr;
    dir_ = nullptr;
    certs_.clear();
  }
  static CannedReply stable() { return json_reply(R"({"version": {"id": "v3.14", "status": "stable"}})"); }
  // The HTTPS server presents the named certificate and key. certs_.at throws for an unknown name
  // instead of creating an empty entry.
  static CannedCloud cloud_with(char const* cert, std::vector<CannedReply> const& replies) {
    return CannedCloud(replies, certs_.at(cert).cert_file, certs_.at(cert).key_file);
  }
  static kstest::TempDir* dir_;
  static kstest::TestCa* ca_;
  static kstest::TestCa* other_ca_;
  static std::map<std::string, kstest::TestCertificate> certs_;
};
kstest::TempDir* Tls::dir_ = nullptr;
kstest::TestCa* Tls::ca_ = nullptr;
kstest::TestCa* Tls::other_ca_ = nullptr;
std::map<std::string, kstest::TestCertificate> Tls::certs_;

// Version discovery (no credentials) and a login against an HTTPS cloud:
// with enable_ssl both are refused before a byte of HTTP is sent whenever
// the certificate does not verify for the cloud's address, against ca_info
// or, without it, the system's CA store; without enable_ssl nothing is
// checked.
TEST_F(Tls, VerificationTable) {
  // The rows bind-mount a private bundle and folder over the system's CA paths.
  KS_REQUIRE_SANDBOX();
  enum Ca { none, ca, other_ca, not_pem, empty };
  struct Row {
    char const* name;
    bool enable_ssl;
    Ca ca_info;
    bool ca_in_system_store;  // the test CA in a private system bundle
    char const* cert;
    bool passes;
    char const* detail = nullptr;      // libcurl's reason, when it is not openssl's verdict
    bool ca_in_system_folder = false;  // the test CA in a private /etc/ssl/certs, found by its hash
  };
  Row const rows[] = {
      {"enable_ssl without ca_info: the system's store, without the test CA", true, none, false, "good", false},
      {"enable_ssl with ca_info naming the CA", true, ca, false, "good", true},
      {"enable_ssl with ca_info naming another CA", true, other_ca, false, "good", false},
      {"a certificate for another host name", true, ca, false, "other-host", false,
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"an expired certificate", true, ca, false, "expired", false},
      {"ca_info that holds no certificate", true, not_pem, false, "good", false,
       "Problem with the SSL CA cert (path? access rights?)"},
      {"an empty ca_info", true, empty, false, "good", false, "Problem with the SSL CA cert (path? access rights?)"},
      {"ca_info takes the place of the system's store", true, other_ca, true, "good", false},
      {"the system's CA folder is trusted beside ca_info", true, other_ca, false, "good", true, nullptr, true},
      {"enable_ssl without ca_info, the test CA in the system's store", true, none, true, "good", true},
      {"the system's store checks the host name too", true, none, true, "other-host", false,
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"enable_ssl no: nothing checked", false, none, false, "good", true},
      {"enable_ssl no: nothing checked, whatever ca_info names", false, other_ca, false, "expired", true},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    std::string const bundle = (*dir_ / "system-bundle.crt").string();
    // The bind mount is held here for the row's iteration, and only rows that put the test CA in a
    // private store or folder create one.
    std::unique_ptr<kstest::ScopedMount> store;
    if (row.ca_in_system_store) {
      kstest::write_file(bundle, kstest::read_file(ca_->cert_file()));
      store = std::make_unique<kstest::ScopedMount>(bundle, kSystemBundle, "--bind");
    }
    if (row.ca_in_system_folder)
      store = std::make_unique<kstest::ScopedMount>((*dir_ / "ca-folder").string(), "/etc/ssl/certs", "--bind");
    // Each Ca value picks a file path, and none gives an empty ca_info, meaning no ca_info is
    // configured.
    std::string const ca_info = row.ca_info == ca         ? ca_->cert_file()
                                : row.ca_info == other_ca ? other_ca_->cert_file()
                                : row.ca_info == not_pem  ? (*dir_ / "not-a-certificate.pem").string()
                                : row.ca_info == empty    ? (*dir_ / "empty.pem").string()
                                                          : std::string();
    // openssl cannot load these two files, so they are not cross-checked below; their expected
    // failure is libcurl's own CA-loading message.
    bool const no_certificate = row.ca_info == not_pem || row.ca_info == empty;
    // For every other enabled row, openssl's independent verdict must agree with the row's
    // expectation, which keeps the table honest.
    if (row.enable_ssl && !no_certificate) {
      SCOPED_TRACE("openssl agrees");
      EXPECT_EQ(openssl_verdict(ca_info.empty() ? kSystemBundle : ca_info, certs_.at(row.cert).cert_file).empty(),
                row.passes);
    }

    kstest::LogCapture log;
    // The two replies are the identity version document for discovery and a token for the login.
    CannedCloud cloud = cloud_with(row.cert, {stable(), token_reply("t")});
    conf settings = cloud_settings(cloud.url());
    settings.enable_ssl = row.enable_ssl;
    settings.ca_info = ca_info;
    curlAPI api(settings);
    std::string version;
    // Discovery without credentials and a login with them must both pass or both fail for the same
    // certificate setup.
    EXPECT_EQ(api.get_keystone_api_version(version), row.passes ? 0 : 2) << log.text();
    EXPECT_EQ(api.login(false), row.passes ? 0 : 2) << log.text();
    auto const requests = cloud.requests();
    if (row.passes) {
      // A passing row sends two requests, and the login body is the exact user body.
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].body, kUserLoginBody);
      EXPECT_FALSE(log.contains("Error")) << log.text();
      continue;
    }
    EXPECT_TRUE(requests.empty()) << "nothing may reach a cloud whose certificate did not verify";
    // A row without its own detail expects libcurl's "SSL certificate problem: " followed by
    // openssl's reason, for example "certificate has expired" for the expired certificate.
    std::string const detail =
        row.detail ? std::string(row.detail)
                   : "SSL certificate problem: " + openssl_verdict(ca_info.empty() ? kSystemBundle : ca_info,
                                                                    certs_.at(row.cert).cert_file);
    std::string const text = log.text();
    // Each of the two calls must log its own Error line, holding the reason, the URL it tried, and
    // what the certificate was checked against.
    for (auto const& [signature, url] :
         {std::pair<std::string, std::string>{"int curlAPI::get_keystone_api_version(string&)", "/keystone/"},
          {"int curlAPI::login(bool)", "/keystone/v3/auth/tokens"}}) {
      std::string const line = line_with(text, "Error: " + signature + ": exception:");
      EXPECT_NE(line.find(detail), std::string::npos) << line;
      EXPECT_NE(line.find(" at " + cloud.url() + url), std::string::npos) << line;
      if (no_certificate) {
        EXPECT_NE(line.find("; ca_info " + ca_info + " holds no CA certificate"), std::string::npos) << line;
      } else {
        // Without ca_info, the line must say that the system's CA store was used; otherwise it
        // must name the ca_info path.
        std::string const checked = ca_info.empty() ? "the system's CA store (no ca_info)" : "ca_info " + ca_info;
        EXPECT_NE(line.find("; enable_ssl checked the certificate against " + checked), std::string::npos) << line;
      }
    }
  }
}

TEST_F(Tls, ARedirectToPlainHttpIsRefused) {
  kstest::LogCapture log;
  CannedCloud plain({json_reply("{}"), json_reply("{}")});
  std::string const target = plain.url() + "/servers";
  // The HTTPS cloud verifies, but it redirects both the GET and the login to a plain-http server.
  // Both redirects must be refused in the same way as a cross-origin one.
  CannedCloud cloud = cloud_with("good", {token_reply("tok-1"), redirect(target), redirect(target, 307)});
  conf settings = cloud_settings(cloud.url());
  settings.enable_ssl = true;
  settings.ca_info = ca_->cert_file();
  expect_redirect_refused(cloud, settings, target, log);
  EXPECT_TRUE(plain.requests().empty());
}

// A ca_info that is no regular file of a sane size is refused before any
// transfer, naming ca_info and the path, whichever request comes first; a
// FIFO that no one writes is not waited for. The over-cap file starts with
// the right CA, so only the cap refuses it.
TEST_F(Tls, OddCaFilesSendNothing) {
  KS_REQUIRE_SANDBOX();
  struct Row {
    char const* name;
    char const* make;  // shell command over $F ($CA: the test CA's file); empty: nothing there
    std::string what;  // after "ca_info: "; @F@ is the path
  } const rows[] = {
      {"missing", "", "CA file @F@ does not exist on Kestrova VM"},
      {"a FIFO", "mkfifo \"$F\"", "\"@F@\" is a FIFO, not a regular file"},
      {"a folder", "mkdir \"$F\"", "\"@F@\" is a folder, not a regular file"},
      {"a character device", "mknod \"$F\" c 1 3", "\"@F@\" is a character device, not a regular file"},
      {"the CA, padded over the cap", "cp \"$CA\" \"$F\" && yes | head -c $((1048577 - $(stat -c %s \"$F\"))) >>\"$F\"",
       "\"@F@\" is too large: 1048577 bytes, over the cap of 1048576 bytes"},
  };
  std::string const request_sig =
      "int curlAPI::process_curl_api_request(const string&, curlAPI::RequestType, string&, const string&, bool, bool)";
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    std::string const path = (*dir_ / "odd-ca").string();
    // Whatever an earlier row left at the path is removed first, so each row sees only what its
    // own command makes.
    boost::filesystem::remove_all(path);
    // An empty command leaves nothing at the path, which is the missing-file row.
    if (*row.make) {
      ASSERT_EQ(kstest::run("F=" + kstest::sh_quote(path) + " CA=" + kstest::sh_quote(ca_->cert_file()) + "; " +
                            row.make)
                    .status,
                0);
    }
    kstest::LogCapture log;
    CannedCloud cloud = cloud_with("good", {stable(), token_reply("t")});
    conf settings = cloud_settings(cloud.url());
    settings.enable_ssl = true;
    settings.ca_info = path;
    curlAPI api(settings);
    std::string reply = "stale";
    ::alarm(20);  // a read that waited for a writer ends the program here
    // Both a plain request and a login fail with 2 before any transfer, and the request's reply is
    // cleared to empty.
    EXPECT_EQ(api.process_curl_api_request(settings.url + "/keystone/", curlAPI::GET, reply, "", false, false), 2);
    EXPECT_EQ(api.login(true), 2);
    ::alarm(0);
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(cloud.requests().empty());
    std::string const what = boost::algorithm::replace_all_copy(row.what, "@F@", path);
    for (std::string const& signature : {std::string("int curlAPI::login(bool)"), request_sig}) {
      std::string const head = "Error: " + signature + ": ca_info: ";
      // Trailing blanks are trimmed, and the line must end with the exact message, so nothing may
      // follow the path text.
      std::string const line = boost::algorithm::trim_right_copy(line_with(log.text(), head));
      EXPECT_TRUE(boost::algorithm::ends_with(line, head + what)) << log.text();
    }
  }
  boost::filesystem::remove_all(*dir_ / "odd-ca");
}

// ----------------------------------------------------------------- verbose

TEST(Verbose, LogsRequestsButNeverThePasswordOrTokens) {
  // The quote makes the password appear escaped in the login body, and both values contain
  // "Secret", which is then searched for in the log and the trace.
  std::string const password = "pw\"Secret-42";
  std::string const token = "tok-Secret-99";
  kstest::LogCapture log;
  CannedCloud cloud({token_reply(token), json_reply("{\"servers\": []}"), json_reply("{}", 202)});
  conf settings = cloud_settings(cloud.url());
  settings.curl_verbose = true;
  settings.password = password;
  std::string const post_body = R"({"volume": {"name": "v \"1\""}})";
  std::string trace;
  {
    // The capture covers only the API calls, and text() restores stderr before the block ends, so
    // libcurl's verbose trace lands in trace.
    StderrCapture err;
    curlAPI api(settings);
    std::string reply;
    ASSERT_EQ(api.process_curl_api_request(api.compute_base() + "/servers/detail", curlAPI::GET, reply, "", false,
                                           true),
              0);
    ASSERT_EQ(api.process_curl_api_request(api.storage_base("proj") + "/volumes", curlAPI::POST, reply, post_body,
                                           false, true),
              0);
    trace = err.text();
  }
  std::string const text = log.text();
  EXPECT_TRUE(log.contains("int curlAPI::login(bool): URL: " + settings.url + "/keystone/v3/auth/tokens")) << text;
  EXPECT_TRUE(log.contains("int curlAPI::login(bool): POST BODY: '")) << text;
  // The password is logged as XXX inside the otherwise-shown login body.
  EXPECT_TRUE(log.contains("\"password\": \"XXX\"}}}")) << text;
  EXPECT_TRUE(log.contains("int curlAPI::login(bool): HTTP Code: 201, Server response: '")) << text;
  // The token in the logged login response header is shown as XXX.
  EXPECT_TRUE(log.contains("X-Subject-Token: XXX")) << text;
  EXPECT_TRUE(log.contains(": URL: " + settings.url + "/nova-api/v2/servers/detail")) << text;
  EXPECT_TRUE(log.contains(": HTTP Code: 200, Server response: '{\"servers\": []}'")) << text;
  EXPECT_TRUE(log.contains(": URL: " + settings.url + "/cinder/v3/proj/volumes\n")) << text;
  EXPECT_TRUE(log.contains("Info: : POST BODY: '" + post_body + "'\n")) << "the body as sent, without a prefix\n"
                                                                          << text;
  EXPECT_TRUE(log.contains(": HTTP Code: 202, Server response: '{}'")) << text;
  // No form of either secret may appear anywhere in the log.
  EXPECT_EQ(text.find("Secret"), std::string::npos) << text;

  // libcurl's own trace must show both token headers masked as well.
  EXPECT_NE(trace.find("X-Auth-Token: XXX"), std::string::npos) << trace;
  EXPECT_NE(trace.find("X-Subject-Token: XXX"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Secret"), std::string::npos) << trace;
}

// ------------------------------------------------- the shared stand-in cloud

TEST(StandinCloud, DiscoversLogsInInBothScopesAndOutlivesAnExpiredToken) {
  kstest::LogCapture log;
  kstest::StandinCloud cloud;
  conf settings;
  settings.url = cloud.url();
  settings.username = "kestrova";
  settings.password = "kestrova-pass";
  settings.admin_name = "cloudadmin";
  settings.admin_password = "admin-pass";
  settings.domain = "default";
  settings.project_id = kstest::StandinCloud::project();
  settings.timeout = 30;
  curlAPI api(settings);

  std::string nova, cinder, keystone;
  ASSERT_EQ(api.get_api_version("nova-api", nova), 0) << log.text();
  ASSERT_EQ(api.get_api_version("cinder", cinder), 0) << log.text();
  ASSERT_EQ(api.get_keystone_api_version(keystone), 0) << log.text();
  // Each discovered id must give a path segment, which is written into settings.api_version.
  ASSERT_TRUE(curlAPI::api_path_segment(nova, settings.api_version.nova)) << nova;
  ASSERT_TRUE(curlAPI::api_path_segment(cinder, settings.api_version.cinder)) << cinder;
  ASSERT_TRUE(curlAPI::api_path_segment(keystone, settings.api_version.keystone)) << keystone;

  ASSERT_EQ(api.login(false), 0) << log.text();
  // Logins in both scopes succeed against the same cloud.
  ASSERT_EQ(api.login(true), 0) << log.text();
  std::string reply;
  boost::json::value value;
  ASSERT_EQ(api.process_curl_api_request(api.compute_base() + "/servers/detail", curlAPI::GET, reply, "", false,
                                         true),
            0);
  EXPECT_EQ(api.last_http_code(), 200) << reply;
  ASSERT_EQ(api.parse_result_string(reply, value), 0);
  EXPECT_TRUE(value.as_object().contains("servers")) << reply;
  ASSERT_EQ(api.process_curl_api_request(api.compute_base() + "/os-hypervisors/detail", curlAPI::GET, reply, "",
                                         true, true),
            0);
  EXPECT_EQ(api.last_http_code(), 200) << reply;

  // The cloud revokes every token: the next request logs in again once.
  ASSERT_EQ(api.process_curl_api_request(cloud.url() + "/_control/tokens/expire", curlAPI::POST, reply,
                                         R"({"scope": "all"})", false, false),
            0);
  ASSERT_EQ(api.last_http_code(), 200) << reply;
  // The next request with the stale project token gets a 401, logs in once more, and succeeds with
  // 200, as the logged line shows.
  ASSERT_EQ(api.process_curl_api_request(api.storage_base(kstest::StandinCloud::project()) +
                                             "/volumes/3a7f1c9e-5d2b-4e8a-b6c4-0f9e8d7c6b02",
                                         curlAPI::GET, reply, "", false, true),
            0);
  EXPECT_EQ(api.last_http_code(), 200) << reply;
  EXPECT_TRUE(log.contains("the cloud rejected the project token (HTTP 401), logging in again")) << log.text();
}

// ---------------------------------------------------------- JSON helpers

TEST(JsonPieces, EscapedValuesGiveTheSameTextBack) {
  struct {
    std::string text;
    std::string quoted;  // add_string_in_quotes
  } const cases[] = {
      {"", "null"},
      {"null", "null"},
      {"NULL", "\"NULL\""},
      {"plain value-1.2", "\"plain value-1.2\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
      {"two\nlines\r\n\ttab", "\"two\\nlines\\r\\n\\ttab\""},
      {std::string("\x01\x1f\b\f", 4), "\"\\u0001\\u001f\\b\\f\""},
      {"\xd0\x92\xd0\x9c \xe2\x82\xac", "\"\xd0\x92\xd0\x9c \xe2\x82\xac\""},
      {"\"}, \"admin\": true, \"x\": {\"", "\"\\\"}, \\\"admin\\\": true, \\\"x\\\": {\\\"\""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(curlAPI::add_string_in_quotes(c.text), c.quoted);
    // The JSON parser is the oracle: whatever the text, it reads it back.
    auto const back = boost::json::parse(curlAPI::json_quoted(c.text));
    EXPECT_EQ(back.as_string(), c.text);
    EXPECT_EQ(curlAPI::json_quoted(c.text), "\"" + curlAPI::json_escaped(c.text) + "\"");
  }
}

TEST(JsonPieces, ThreeWaysOfReadingAMember) {
  struct {
    char const* json;
    bool is_string;
    char const* string_value;
    char const* json_text;
    char const* plain_text;
  } const cases[] = {
      {R"("abc")", true, "abc", R"("abc")", "abc"},
      {R"("a\"b\\c")", true, "a\"b\\c", R"("a\"b\\c")", "a\\b\\\\c"},
      {"10", false, "", "10", "10"},
      {"true", false, "", "true", "true"},
      {"null", false, "", "null", "null"},
      {R"({"k": "v", "n": 1})", false, "", R"({"k":"v","n":1})", "{k:v,n:1}"},
      {R"(["x", 2])", false, "", R"(["x",2])", "[x,2]"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.json);
    auto const v = boost::json::parse(c.json);
    // string_value works only on a JSON string and throws on any other kind of value.
    if (c.is_string)
      EXPECT_EQ(curlAPI::string_value(v), c.string_value);
    else
      EXPECT_ANY_THROW(curlAPI::string_value(v));
    EXPECT_EQ(curlAPI::json_text(v), c.json_text);
    EXPECT_EQ(curlAPI::plain_text(v), c.plain_text);
  }
  auto const object = boost::json::parse(R"({"id": "v2.1"})").as_object();
  EXPECT_EQ(curlAPI::member_plain_text(object, "id"), "v2.1");
  // A missing member gives an empty text instead of an exception.
  EXPECT_EQ(curlAPI::member_plain_text(object, "status"), "");
}

TEST(JsonPieces, ParseResultStringWantsAnObject) {
  kstest::LogCapture log;
  conf const settings = cloud_settings("http://127.0.0.1:1");
  curlAPI api(settings);
  boost::json::value v;
  // Only an object gives 0. A valid value of another kind gives 1 and logs that it is not an
  // object.
  EXPECT_EQ(api.parse_result_string(R"({"a": 1})", v), 0);
  EXPECT_EQ(v.at("a").as_int64(), 1);
  for (char const* not_object : {"[]", "5", "\"text\"", "null"}) {
    EXPECT_EQ(api.parse_result_string(not_object, v), 1) << not_object;
  }
  EXPECT_TRUE(log.contains("int curlAPI::parse_result_string(const string&, boost::json::value&): json value is "
                           "not an object"))
      << log.text();
  // Text that is not strict JSON throws boost::system::system_error instead of returning a code.
  // That includes empty text, a trailing comma and a comment, so callers must catch it.
  for (char const* not_json : {"", "{", "{\"a\": 1,}", "// c\n{}"}) {
    EXPECT_THROW(api.parse_result_string(not_json, v), boost::system::system_error) << not_json;
  }
}

TEST(JsonPieces, ErrorInfo) {
  struct {
    char const* json;
    int result;
    char const* code;
    char const* message;
    char const* log;
  } const cases[] = {
      {R"({"code": 404, "message": "Volume not found"})", 0, "404", "\"Volume not found\"", nullptr},
      {R"({"message": "only a message"})", 0, "", "\"only a message\"", nullptr},
      {R"({"code": "409"})", 0, "\"409\"", "", nullptr},
      {R"("text")", 6, "", "", ": json value is not an object. Expected error info"},
      {"{}", 6, "", "", ": json object is empty. Expected error message"},
      {R"({"details": "x"})", 0, "", "", nullptr},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.json);
    kstest::LogCapture log;
    conf const settings = cloud_settings("http://127.0.0.1:1");
    curlAPI api(settings);
    // Both outputs are seeded with "stale" to prove that every path overwrites them.
    std::string code = "stale", message = "stale";
    EXPECT_EQ(api.get_error_info(boost::json::parse(c.json), code, message), c.result);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
    if (c.log) {
      EXPECT_TRUE(log.contains(std::string("int curlAPI::get_error_info(const boost::json::value&, string&, "
                                           "string&)") +
                               c.log))
          << log.text();
    }
  }
}

// Ids of the cloud are tokens; anything else in a reply fails it, and the
// Error line that says so shows the id on one line.
TEST(JsonPieces, PlainIdsAreTokens) {
  struct {
    std::string id;
    bool plain;
  } const cases[] = {
      {"0b7d1a52-5c3e-4f0a-9d61-2f4e8c9a7b10", true},
      {"4c1e8a2f6b3d4e5fa7b8c9d0e1f2a3b4", true},
      {"vol_1.backup-A", true},
      {"7", true},
      {"", false},
      {"a b", false},
      {"id\nMAIN SNAPSHOT FILENAME:/forged", false},
      {"id\r", false},
      {"tab\t", false},
      {"../x", false},
      {"a/b", false},
      {"a%2F", false},
      {"q\"", false},
      {"\xc2\x85", false},
      {"\xe2\x80\xa8", false},
      {"\xd0\xb2", false},
      {std::string("nul\0x", 5), false},
  };
  for (auto const& c : cases) {
    // as_one_line keeps the trace readable when the id holds line ends or other control bytes.
    SCOPED_TRACE(kestrova::as_one_line(c.id));
    EXPECT_EQ(curl_api_ops::is_plain_id(c.id), c.plain);
    kstest::LogCapture log;
    // Empty is no refusal: each operation has its own line for a missing id.
    EXPECT_EQ(curl_api_ops::refused_id("int f()", "volume id", c.id), !c.plain && !c.id.empty());
    if (!c.plain && !c.id.empty()) {
      std::string const text = log.text();
      EXPECT_NE(text.find("Error: int f(): the volume id in the reply is not a plain id: \""), std::string::npos)
          << text;
      // One line: the id's line end is escaped.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
}

TEST(ServerList, LookupsByNameAndId) {
  std::vector<rustack_vm_info> const none;
  // The first field of each entry is what id lookups match, and the second is what name lookups
  // match.
  std::vector<rustack_vm_info> const list = {{"id-1", "alpha", "ACTIVE"}, {"id-2", "beta", "SHUTOFF"}};
  EXPECT_FALSE(curlAPI::server_name_exists(none, ""));
  EXPECT_FALSE(curlAPI::server_id_exists(none, ""));
  EXPECT_TRUE(curlAPI::server_name_exists(list, "beta"));
  // Matching is exact and case-sensitive, and a name lookup never matches an id; an empty list
  // matches nothing.
  EXPECT_FALSE(curlAPI::server_name_exists(list, "id-2"));
  EXPECT_FALSE(curlAPI::server_name_exists(list, "Beta"));
  EXPECT_TRUE(curlAPI::server_id_exists(list, "id-1"));
  EXPECT_FALSE(curlAPI::server_id_exists(list, "alpha"));
}

}  // namespace
