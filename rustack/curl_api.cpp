/*
 * Talks to the cloud's compute, block-storage and identity services over one libcurl easy handle
 * owned by curlAPI. process_curl_api_request is the entry point for calls: it renews the handle,
 * logs in when the wanted token is empty, and sends through send_request. send_request sets
 * headers and method, applies set_common_options and runs perform_following, which calls perform
 * until the answer is not a redirect. The write and header callbacks fill reply_buffer_ and
 * reply_headers_, which perform clears first, and login reads its token from those headers. The
 * remaining static helpers build escaped JSON text and read members of parsed replies.
 */
#include "rustack/curl_api.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>

#include "rustack/url_parts.h"
#include "support/log/ks_log.h"
#include "support/utils/ks_utils_common.h"
#include "support/utils/quoting.h"
#include "support/utils/regular_file.h"

namespace {

// Signature texts put in front of log lines, so each line names the function that wrote it.
char const* const kRequestSig =
    "int curlAPI::process_curl_api_request(const string&, curlAPI::RequestType, string&, const string&, bool, "
    "bool)";
char const* const kLoginSig = "int curlAPI::login(bool)";
char const* const kParseSig = "int curlAPI::parse_result_string(const string&, boost::json::value&)";
char const* const kErrorInfoSig = "int curlAPI::get_error_info(const boost::json::value&, string&, string&)";
char const* const kApiVersionSig = "int curlAPI::get_api_version(const string&, string&)";
char const* const kKeystoneVersionSig = "int curlAPI::get_keystone_api_version(string&)";
char const* const kTimeoutSig = "static uint32_t curlAPI::valid_timeout(uint32_t, const string&)";

// Given to CURLOPT_PROTOCOLS_STR, so neither the first URL nor a followed redirect can use another
// scheme.
char const* const kAllowedProtocols = "http,https";
// Redirects within the cloud's origin followed for one request.
long const kMaxRedirects = 5;
// ca_info: far above any real CA bundle (Debian's whole store is about
// 220 KB), and below libcurl's own bound on a blob.
std::uint64_t const kMaxCaInfoSize = 1024 * 1024;

// Lets a unique_ptr own a header list, so the list is freed on every exit from send_request and
// login, exceptions included.
struct slist_deleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using slist_ptr = std::unique_ptr<curl_slist, slist_deleter>;

// curl_slist_append returns the list's head, or null on failure, which leaves the old list in
// place and owned by list. When list is not empty, grown links the old nodes, so release comes
// before reset; reset alone would free them.
void append_header(slist_ptr& list, std::string const& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown)
    throw std::bad_alloc();
  list.release();
  list.reset(grown);
}

// Header names whose values are credentials and never shown.
bool is_secret_header(std::string const& line) {
  // A line without a colon, such as a status line, is never secret. The name is trimmed and
  // lowered, so "X-Auth-Token : abc" matches.
  auto const colon = line.find(':');
  if (colon == std::string::npos)
    return false;
  std::string name = boost::algorithm::to_lower_copy(boost::algorithm::trim_copy(line.substr(0, colon)));
  return name == "x-auth-token" || name == "x-subject-token";
}

}  // namespace

void curlAPI::handle_deleter::operator()(CURL* handle) const { curl_easy_cleanup(handle); }

// curl_easy_init may return null here without throwing; renew_handle at the start of each request
// and reset_handle in login replace a null handle.
curlAPI::curlAPI(conf const& settings) : handle_(curl_easy_init()), settings_(settings) {}

curlAPI::~curlAPI() = default;

// The old handle is freed before the new one is made, so none of its connections is reused. On
// failure this throws and handle_ stays null.
void curlAPI::renew_handle() {
  handle_.reset();
  handle_.reset(curl_easy_init());
  if (!handle_)
    throw std::runtime_error("unable to create a libcurl easy handle");
}

// Keeps the handle and its connection cache but clears every option set before; a null handle is
// replaced instead.
void curlAPI::reset_handle() {
  if (handle_)
    curl_easy_reset(handle_.get());
  else
    renew_handle();
}

std::string curlAPI::compute_base() const { return settings_.url + "/nova-api/" + settings_.api_version.nova; }

std::string curlAPI::storage_base(std::string const& project) const {
  return settings_.url + "/cinder/" + settings_.api_version.cinder + "/" + project;
}

std::string curlAPI::identity_base() const {
  return settings_.url + "/keystone/" + settings_.api_version.keystone;
}

// ---------------------------------------------------------------- transport

int curlAPI::set_common_options(std::string const& url, char const* signature) {
  // Returns 0, or 2 only when ca_info could not be read or given to libcurl; the callers then
  // return 2 without sending.
  CURL* h = handle_.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  // libcurl would send the token header and a 307/308 login body to any
  // host a redirect names: perform_following() follows them itself.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // The static callbacks get this object back through the data pointers and append to
  // reply_buffer_ and reply_headers_.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &curlAPI::write_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &curlAPI::header_data);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);

  // The setting is checked once per object, so an invalid value warns once and 300 seconds is used
  // for every later request.
  if (!timeout_checked_) {
    timeout_ = valid_timeout(settings_.timeout, "timeout");
    timeout_checked_ = true;
  }
  // The same number of seconds bounds the connection and, separately, the whole transfer including
  // the reply.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout_));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_));

  curl_easy_setopt(h, CURLOPT_VERBOSE, settings_.curl_verbose ? 1L : 0L);
  if (settings_.curl_verbose) {
    // libcurl's own trace would print the token headers; ours masks them.
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &curlAPI::debug_data);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, this);
  }

  // enable_ssl checks the peer and its host name always: against ca_info
  // when given, else against the system's CA store (libcurl's default).
  // Without it nothing is checked; load_module_config() warns of an https url.
  if (settings_.enable_ssl) {
    // A ca_info that cannot be used stops the request; it does not fall back to the system store.
    if (!settings_.ca_info.empty() && !set_ca_info(signature))
      return 2;
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // With 2, libcurl checks that the certificate names the host it connected to.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  return 0;
}

// libcurl gets ca_info's bytes, never its path: a FIFO or a device would hold
// libcurl's blocking open, and a check of the path before that open could be
// overtaken. The system's CA folder stays trusted beside the blob, as it is
// beside a CA file.
bool curlAPI::set_ca_info(char const* signature) {
  // The file is read once per object and its result, failure included, is kept in ca_info_. A
  // missing file is therefore logged on every request but read only once.
  if (!ca_info_)
    ca_info_ = kestrova::read_regular_file(settings_.ca_info, kMaxCaInfoSize);
  if (ca_info_->status == kestrova::open_status::missing) {
    KsLogStream(KsLogLvl::Error) << signature << ": ca_info: CA file " << kestrova::as_one_line(settings_.ca_info)
                                 << " does not exist on Kestrova VM" << std::endl;
    return false;
  }
  if (!ca_info_->ok()) {
    KsLogStream(KsLogLvl::Error) << signature << ": ca_info: " << ca_info_->error << std::endl;
    return false;
  }
  // CURL_BLOB_COPY makes libcurl keep its own copy of the bytes, so the blob may go out of scope
  // after this call.
  curl_blob blob{ca_info_->text.data(), ca_info_->text.size(), CURL_BLOB_COPY};
  CURLcode const rc = curl_easy_setopt(handle_.get(), CURLOPT_CAINFO_BLOB, &blob);
  if (rc != CURLE_OK) {
    // Without the blob libcurl would check against the system's store.
    KsLogStream(KsLogLvl::Error) << signature << ": ca_info: libcurl did not take the certificates of "
                                 << kestrova::as_one_line_quoted(settings_.ca_info) << ": "
                                 << curl_easy_strerror(rc) << std::endl;
    return false;
  }
  return true;
}

// Joins libcurl's text for the code, the error buffer when it adds something different, and the
// effective URL. After a redirect, that URL is the last target rather than the first.
std::string curlAPI::transfer_error(CURLcode code) const {
  std::string text = curl_easy_strerror(code);
  // perform empties the buffer before each transfer, so only this transfer's detail is shown.
  std::string const detail = error_buffer_;
  if (!detail.empty() && detail != text)
    text += " (" + detail + ")";
  char* url = nullptr;
  curl_easy_getinfo(handle_.get(), CURLINFO_EFFECTIVE_URL, &url);
  if (url)
    text += std::string(" at ") + url;
  // Which store refused it tells the administrator what to change.
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_ISSUER_ERROR)
    text += settings_.ca_info.empty()
                ? "; enable_ssl checked the certificate against the system's CA store (no ca_info)"
                : "; enable_ssl checked the certificate against ca_info " + settings_.ca_info;
  // libcurl's own text does not say which file it could not use.
  if (code == CURLE_SSL_CACERT_BADFILE && settings_.enable_ssl && !settings_.ca_info.empty())
    text += "; ca_info " + settings_.ca_info + " holds no CA certificate that libcurl could read";
  return text;
}

// Transport failures throw. Any HTTP status, 4xx and 5xx included, returns normally with
// http_code_ set.
void curlAPI::perform() {
  reply_buffer_.clear();
  reply_headers_.clear();
  http_code_ = 0;
  error_buffer_[0] = '\0';
  // Set on every transfer, because reset_handle and renew_handle drop this option along with the
  // rest.
  curl_easy_setopt(handle_.get(), CURLOPT_ERRORBUFFER, error_buffer_);
  CURLcode const rc = curl_easy_perform(handle_.get());
  if (rc != CURLE_OK)
    throw std::runtime_error(transfer_error(rc));
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &http_code_);
}

void curlAPI::perform_following(std::string const& url, RequestType type, bool credentials) {
  std::string const origin = rustack_url::origin_of(url);
  // redirects counts targets already followed. The first transfer runs with 0; the sixth runs with
  // 5, and if it is a 3xx with a Location it throws. So there are at most six transfers and five
  // followed redirects.
  for (long redirects = 0;; ++redirects) {
    perform();
    if (http_code_ < 300 || http_code_ > 399)
      return;
    char* location = nullptr;
    curl_easy_getinfo(handle_.get(), CURLINFO_REDIRECT_URL, &location);
    if (!location)
      return;  // a 3xx without a Location is the answer itself
    std::string const target = location;
    std::string const target_origin = rustack_url::origin_of(target);
    // A request without credentials may go wherever an http or https
    // redirect leads: keystone's root names its v3 document under its own
    // published address, which need not be the configured one.
    if (credentials ? (origin.empty() || target_origin != origin) : target_origin.empty()) {
      char const* const why = credentials ? "the cloud's credentials are only sent to its own scheme, host and port"
                                          : "only http and https addresses are followed";
      throw std::runtime_error("refused a redirect from " + origin + " to '" + target + "': " + why);
    }
    if (redirects == kMaxRedirects)
      throw std::runtime_error(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
    curl_easy_setopt(handle_.get(), CURLOPT_URL, target.c_str());
    // Turns the POST into a GET without its body for 301, 302 and 303. A 307 or 308 resends the
    // POST with the same body.
    if (type == POST && (http_code_ == 301 || http_code_ == 302 || http_code_ == 303))
      curl_easy_setopt(handle_.get(), CURLOPT_HTTPGET, 1L);
  }
}

int curlAPI::send_request(std::string const& url, RequestType type, std::string& reply, std::string const& body,
                          bool admin, bool token) {
  // Returns 2 when set_common_options fails, else 0; transport failures and refused redirects
  // leave as exceptions. Headers are added only when token is true; otherwise the null list clears
  // CURLOPT_HTTPHEADER.
  CURL* h = handle_.get();
  slist_ptr headers;
  if (token) {
    append_header(headers, "X-Auth-Token: " + token_of(admin));
    append_header(headers, "Accept: application/json");
    append_header(headers, "Content-Type: application/json");
  }
  // libcurl uses the list during the transfer, and headers lives until this method returns, after
  // perform_following.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  switch (type) {
    case GET:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case POST:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      // POSTFIELDS is read during the transfer, so body must live until then. The explicit size
      // sends every byte, even past a zero byte.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      break;
    case DELETE:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      break;
  }

  if (settings_.curl_verbose) {
    KsLogStream(KsLogLvl::Info) << ": URL: " << url << std::endl;
    if (type == POST)
      KsLogStream(KsLogLvl::Info) << ": POST BODY: '" << kestrova::as_one_line(body) << "'" << std::endl;
  }

  // Comes after the method options; on failure nothing is sent, and the next call's renew_handle
  // discards what was set.
  if (set_common_options(url, kRequestSig) != 0)
    return 2;
  // token doubles as credentials: a request carrying X-Auth-Token is kept on its origin.
  perform_following(url, type, token);
  reply = reply_buffer_;

  if (settings_.curl_verbose)
    KsLogStream(KsLogLvl::Info) << ": HTTP Code: " << http_code_ << ", Server response: '"
                                << kestrova::as_one_line(reply) << "'" << std::endl;
  return 0;
}

int curlAPI::process_curl_api_request(std::string const& url, RequestType type, std::string& reply,
                                      std::string const& body, bool admin, bool token) {
  // Returns 0 or 2 from send_request; an HTTP error status still returns 0, so callers read reply
  // and http_code_. Exceptions from perform_following reach the caller.
  reply.clear();
  // Every request starts on a new handle, so no option of the previous request carries over.
  renew_handle();
  bool fresh_token = false;
  if (token && token_of(admin).empty()) {
    // The result is not examined: with a failed login the request goes out
    // with an empty token and the cloud's error reply tells the caller.
    login(admin);
    fresh_token = true;
    // A new handle, so the request gets a connection of its own: libcurl
    // silently resends a request whose reused connection died, and a resent
    // POST could create a second volume or snapshot.
    renew_handle();
  }
  int rc = send_request(url, type, reply, body, admin, token);
  // The retry happens at most once, only on a 401 and only for a token obtained before this call.
  // A 401 right after a fresh login, or on a request without a token, is returned as it is.
  if (rc != 0 || !token || fresh_token || http_code_ != 401)
    return rc;

  // A token that was good earlier in this hook has expired or been revoked:
  // log in once more and send the request once more.
  KsLogStream(KsLogLvl::Warning) << kRequestSig << ": the cloud rejected the "
                                 << (admin ? "system" : "project") << " token (HTTP 401), logging in again"
                                 << std::endl;
  token_of(admin).clear();
  reset_handle();
  long const rejected_code = http_code_;
  if (login(admin) != 0) {
    http_code_ = rejected_code;  // the 401 reply stays the answer
    return rc;
  }
  // As after the first login, the resent request gets a new handle and so a connection of its own.
  renew_handle();
  return send_request(url, type, reply, body, admin, token);
}

// -------------------------------------------------------------------- login

int curlAPI::login(bool admin) {
  // Returns 0 and stores the admin or project token on success. On any failure it logs the reason
  // and returns 2. Exceptions derived from std::exception do not leave the method.
  try {
    std::string const& name = admin ? settings_.admin_name : settings_.username;
    std::string const& password = admin ? settings_.admin_password : settings_.password;

    reset_handle();
    CURL* h = handle_.get();
    slist_ptr headers;
    append_header(headers, "Accept: application/json");
    append_header(headers, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    // Escaped once and kept, so the verbose log masks exactly the text that appears in the body.
    std::string const escaped_password = json_escaped(password);
    std::string body = "{ \"auth\": {\"identity\": { \"methods\": [\"password\"],\"password\": {\"user\": { ";
    body += "\"name\": \"" + json_escaped(name);
    body += "\",\"domain\": { \"id\": \"" + json_escaped(settings_.domain);
    body += "\" },\"password\": \"" + escaped_password;
    body += "\"}}}";
    // The admin token is system-scoped to the whole cloud and the other project-scoped to
    // project_id; token_of(admin) keeps the two apart.
    if (admin)
      body += ",\"scope\": { \"system\": { \"all\": true }}";
    else
      body += ", \"scope\": { \"project\": { \"id\": \"" + json_escaped(settings_.project_id) + "\"}}";
    // The "}}}" above closes user, password and identity; these two braces close auth and the
    // whole object.
    body += "}}";

    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());

    std::string const url = settings_.url + "/keystone/" + settings_.api_version.keystone + "/auth/tokens";
    if (settings_.curl_verbose) {
      std::string shown = body;
      if (!escaped_password.empty())
        boost::algorithm::replace_all(shown, escaped_password, "XXX");
      KsLogStream(KsLogLvl::Info) << kLoginSig << ": URL: " << url << std::endl;
      KsLogStream(KsLogLvl::Info) << kLoginSig << ": POST BODY: '" << kestrova::as_one_line(shown) << "'" << std::endl;
    }

    if (set_common_options(url, kLoginSig) != 0)
      return 2;
    // CURLOPT_HEADER also writes the header lines into reply_buffer_, so the logged reply shows
    // them. It is switched off again after a transfer that returns or throws a runtime_error.
    curl_easy_setopt(h, CURLOPT_HEADER, 1L);
    try {
      perform_following(url, POST, true);
    } catch (std::runtime_error const& e) {
      curl_easy_setopt(h, CURLOPT_HEADER, 0L);
      KsLogStream(KsLogLvl::Error) << kLoginSig << ": exception:" << kestrova::as_one_line(e.what()) << std::endl;
      return 2;
    }
    curl_easy_setopt(h, CURLOPT_HEADER, 0L);
    std::string const reply = reply_buffer_;

    // The token is the value of the X-Subject-Token line of the final
    // response's headers, whatever its case and whatever follows it.
    std::string token;
    // reply_headers_ holds only the final response's lines, because header_data starts over at
    // each status line; a redirect's headers cannot supply the token.
    for (auto const& line : reply_headers_) {
      auto const colon = line.find(':');
      if (colon == std::string::npos)
        continue;
      if (!boost::algorithm::iequals(boost::algorithm::trim_copy(line.substr(0, colon)), "X-Subject-Token"))
        continue;
      // For example, "X-Subject-Token:  abc\r\n" gives "abc".
      token = boost::algorithm::trim_copy_if(line.substr(colon + 1), boost::algorithm::is_any_of(" \t\r\n"));
      break;
    }

    if (settings_.curl_verbose) {
      std::string shown = reply;
      // The reply logged here includes the header lines, so the token is masked in it as well.
      if (!token.empty())
        boost::algorithm::replace_all(shown, token, "XXX");
      KsLogStream(KsLogLvl::Info) << kLoginSig << ": HTTP Code: " << http_code_ << ", Server response: '"
                                  << kestrova::as_one_line(shown) << "'" << std::endl;
    }

    // Success is judged only by the presence of the header, not by http_code_.
    if (token.empty()) {
      KsLogStream(KsLogLvl::Error) << kLoginSig << ": can't get token from the server response" << std::endl;
      return 2;
    }
    token_of(admin) = token;
    return 0;
  } catch (boost::filesystem::filesystem_error const& e) {
    KsLogStream(KsLogLvl::Error) << kLoginSig << ": fs:" << kestrova::as_one_line(e.what()) << std::endl;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << kLoginSig << ": exception:" << kestrova::as_one_line(e.what()) << std::endl;
  }
  return 2;
}

// ------------------------------------------------------------------ replies

int curlAPI::parse_result_string(std::string const& reply, boost::json::value& value) {
  // Returns 0 only for a JSON object, 1 otherwise. Only bad_alloc is caught here; the system_error
  // that boost::json::parse throws on malformed text reaches the caller.
  try {
    value = boost::json::parse(reply);
  } catch (std::bad_alloc const& e) {
    KsLogStream(KsLogLvl::Error) << kParseSig << ": json parsing failed: " << kestrova::as_one_line(e.what())
                                 << std::endl;
    return 1;
  }
  if (!value.is_object()) {
    KsLogStream(KsLogLvl::Error) << kParseSig << ": json value is not an object" << std::endl;
    return 1;
  }
  return 0;
}

int curlAPI::get_error_info(boost::json::value const& value, std::string& code, std::string& message) {
  // Fills code and message with the serialized JSON of those members, so a number code 404 gives
  // 404 and a string message keeps its quotes. Returns 0 or 6; after an exception both outputs are
  // cleared again.
  code.clear();
  message.clear();
  try {
    if (!value.is_object()) {
      KsLogStream(KsLogLvl::Error) << kErrorInfoSig << ": json value is not an object. Expected error info"
                                   << std::endl;
      return 6;
    }
    auto const& object = value.get_object();
    if (object.empty()) {
      KsLogStream(KsLogLvl::Error) << kErrorInfoSig << ": json object is empty. Expected error message"
                                   << std::endl;
      return 6;
    }
    // Without either member the texts stay empty; the callers fail anyway.
    if (auto const* c = object.if_contains("code"))
      code = json_text(*c);
    if (auto const* m = object.if_contains("message"))
      message = json_text(*m);
    return 0;
  } catch (boost::system::system_error const& e) {
    KsLogStream(KsLogLvl::Error) << kErrorInfoSig << ": json: " << kestrova::as_one_line(e.what()) << std::endl;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << kErrorInfoSig << ": exception:" << kestrova::as_one_line(e.what()) << std::endl;
  }
  code.clear();
  message.clear();
  return 6;
}

// -------------------------------------------------------- version discovery

int curlAPI::get_api_version(std::string const& service, std::string& version) {
  // Asks url/service/ without a token and takes the id whose status is CURRENT. Every top-level
  // member must be a non-empty array of non-empty objects.
  version.clear();
  int result = 2;
  try {
    std::string reply;
    if (process_curl_api_request(settings_.url + "/" + service + "/", GET, reply, "", false, false) != 0)
      return 2;
    boost::json::value value;
    if (parse_result_string(reply, value) != 0)
      return 2;
    auto const& top = value.get_object();
    if (top.empty()) {
      KsLogStream(KsLogLvl::Error) << kApiVersionSig << ": json object value is empty. Expected " << service
                                   << " versions info" << std::endl;
      return 2;
    }
    // The lambda lets each check return 2 from inside the loops while staying in the try, so
    // version is cleared at the end on any failure.
    result = [&]() {
      for (auto const& member : top) {
        if (!member.value().is_array()) {
          KsLogStream(KsLogLvl::Error) << kApiVersionSig << ": json is not an array of " << service
                                       << " versions" << std::endl;
          return 2;
        }
        auto const& entries = member.value().get_array();
        if (entries.empty()) {
          KsLogStream(KsLogLvl::Error) << kApiVersionSig << ": array of " << service << " versions is empty"
                                       << std::endl;
          return 2;
        }
        std::vector<std::pair<std::string, std::string>> found;  // (id, status)
        for (auto const& entry : entries) {
          if (!entry.is_object()) {
            KsLogStream(KsLogLvl::Error) << kApiVersionSig << ": json value is not an object: " << service
                                         << " version" << std::endl;
            return 2;
          }
          if (entry.get_object().empty()) {
            KsLogStream(KsLogLvl::Error) << kApiVersionSig << ": json object value is empty. Expected "
                                         << service << " version" << std::endl;
            return 2;
          }
          // member_plain_text strips the quotes, so "v2.1" becomes v2.1, and a missing member
          // gives an empty text.
          found.emplace_back(member_plain_text(entry.get_object(), "id"),
                             member_plain_text(entry.get_object(), "status"));
        }
        // version is not reset between top-level members, so the last CURRENT id seen in any array
        // is the one returned.
        for (auto const& f : found)
          if (f.second == "CURRENT")
            version = f.first;
        if (version.empty())
          return 2;
      }
      return 0;
    }();
  } catch (boost::system::system_error const& e) {
    KsLogStream(KsLogLvl::Error) << kApiVersionSig << ": json: " << kestrova::as_one_line(e.what()) << std::endl;
    result = 2;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << kApiVersionSig << ": exception:" << kestrova::as_one_line(e.what()) << std::endl;
    result = 2;
  }
  if (result != 0)
    version.clear();
  return result;
}

int curlAPI::get_keystone_api_version(std::string& version) {
  // Expects a top-level "version" object and accepts its id only when status is exactly "stable".
  version.clear();
  try {
    std::string reply;
    if (process_curl_api_request(settings_.url + "/keystone" + "/", GET, reply, "", false, false) != 0)
      return 2;
    boost::json::value value;
    if (parse_result_string(reply, value) != 0)
      return 2;
    auto const& top = value.get_object();
    if (top.empty()) {
      KsLogStream(KsLogLvl::Error) << kKeystoneVersionSig
                                   << ": json object value is empty. Expected keystone versions info" << std::endl;
      return 2;
    }
    auto const* entry = top.if_contains("version");
    if (!entry || !entry->is_object()) {
      KsLogStream(KsLogLvl::Error) << kKeystoneVersionSig
                                   << ": json object value doesn't contain \"version\" key. Expected keystone "
                                      "versions info"
                                   << std::endl;
      return 2;
    }
    std::string const id = member_plain_text(entry->get_object(), "id");
    std::string const status = member_plain_text(entry->get_object(), "status");
    if (status != "stable" || id.empty())
      return 2;
    version = id;
    return 0;
  } catch (boost::system::system_error const& e) {
    KsLogStream(KsLogLvl::Error) << kKeystoneVersionSig << ": json: " << kestrova::as_one_line(e.what()) << std::endl;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << kKeystoneVersionSig << ": exception:" << kestrova::as_one_line(e.what())
                                 << std::endl;
  }
  return 2;
}

bool curlAPI::api_path_segment(std::string const& version_id, std::string& segment) {
  // Keeps the part before the first dot and accepts only "v" followed by digits. "v3.14" gives v3;
  // "3.0" or "v" give false and an empty segment.
  segment = version_id.substr(0, version_id.find('.'));
  bool const ok = segment.size() >= 2 && segment[0] == 'v' && ks_utils_common::is_digits(segment.substr(1));
  if (!ok)
    segment.clear();
  return ok;
}

bool curlAPI::server_name_exists(std::vector<rustack_vm_info> const& list, std::string const& name) {
  for (auto const& vm : list)
    if (vm.name == name)
      return true;
  return false;
}

bool curlAPI::server_id_exists(std::vector<rustack_vm_info> const& list, std::string const& id) {
  for (auto const& vm : list)
    if (vm.id == id)
      return true;
  return false;
}

// ------------------------------------------------------------- JSON pieces

std::string curlAPI::json_escaped(std::string const& text) {
  static char const hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto const c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string curlAPI::json_quoted(std::string const& text) { return "\"" + json_escaped(text) + "\""; }

std::string curlAPI::add_string_in_quotes(std::string const& text) {
  // An empty text or the word null gives the JSON literal null, not a string; "abc" gives "abc" in
  // quotes.
  if (text.empty() || text == "null")
    return "null";
  return json_quoted(text);
}

// as_string throws when the value is not a JSON string.
std::string curlAPI::string_value(boost::json::value const& value) { return std::string(value.as_string()); }

void curlAPI::string_or_absent(boost::json::value const& value, std::string& field) {
  // A JSON null leaves field unchanged.
  if (!value.is_null())
    field = string_value(value);
}

std::string curlAPI::json_text(boost::json::value const& value) { return boost::json::serialize(value); }

std::string curlAPI::plain_text(boost::json::value const& value) {
  std::string text = json_text(value);
  // Removes every double quote, escaped ones included: the string a"b serializes as "a\"b" and
  // comes back as a\b.
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

std::string curlAPI::member_plain_text(boost::json::object const& object, boost::json::string_view key) {
  auto const* v = object.if_contains(key);
  return v ? plain_text(*v) : std::string();
}

std::uint32_t curlAPI::valid_timeout(std::uint32_t value, std::string const& name) {
  // Only 0 is invalid; 0 gives 300 with a warning, and any other value is kept.
  if (value >= 1)
    return value;
  KsLogStream(KsLogLvl::Warning) << kTimeoutSig << ": invalid value " << value << " of the time-out setting '"
                                 << name << "', using 300" << std::endl;
  return 300;
}

// ---------------------------------------------------------------- callbacks

std::size_t curlAPI::write_data(void* data, std::size_t size, std::size_t count, void* userdata) {
  return static_cast<curlAPI*>(userdata)->write_function(data, size, count);
}

std::size_t curlAPI::write_function(void* data, std::size_t size, std::size_t count) {
  reply_buffer_.append(static_cast<char const*>(data), size * count);
  // Taking every byte keeps the transfer going; a smaller count would make libcurl fail it.
  return size * count;
}

std::size_t curlAPI::header_data(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* self = static_cast<curlAPI*>(userdata);
  std::string line(data, size * count);
  // Each response (a redirect, a 100 Continue, the final one) starts anew.
  if (line.compare(0, 5, "HTTP/") == 0)
    self->reply_headers_.clear();
  self->reply_headers_.push_back(std::move(line));
  return size * count;
}

int curlAPI::debug_data(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
  // Writes libcurl's trace to stderr line by line with its usual prefixes. Token header lines keep
  // their name but show XXX.
  char const* prefix = nullptr;
  switch (type) {
    case CURLINFO_TEXT: prefix = "* "; break;
    case CURLINFO_HEADER_IN: prefix = "< "; break;
    case CURLINFO_HEADER_OUT: prefix = "> "; break;
    default: return 0;  // bodies and TLS records are not traced
  }
  std::string const text(data, size);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // end includes the newline, so each piece keeps its line ending; a last piece without one gets
    // a newline when written.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, end - start);
    start = end;
    // Only header lines are checked; CURLINFO_TEXT lines are libcurl's own messages.
    if (type != CURLINFO_TEXT && is_secret_header(line))
      line = line.substr(0, line.find(':')) + ": XXX\r\n";
    std::fputs(prefix, stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (line.empty() || line.back() != '\n')
      std::fputc('\n', stderr);
  }
  return 0;
}
