// The cloud's replies: the input is the body of a reply of the identity,
// compute or block-storage service, given to every request of the REST
// client (rustack/curl_api*.cpp) once with HTTP 200 and once with 404, and
// to the readers of the system tools' JSON (framework/json_reply.cpp).
//
// No request leaves the process: this program defines curl_easy_setopt,
// curl_easy_perform and curl_easy_getinfo itself, and the program's own
// definitions come before libcurl's. The login is answered with a token, every
// other request with the input.
#define CURL_DISABLE_TYPECHECK 1

#include <cstdarg>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <curl/curl.h>

#include "framework/json_reply.h"
#include "fuzz/fuzz_support.h"
#include "rustack/curl_api.h"

namespace {

using write_function = decltype(&curlAPI::write_data);

// What the client set on its handle, and the reply the next transfer gives.
struct Transfer {
  std::string url;
  write_function write = nullptr;
  void* write_data = nullptr;
  curl_write_callback header = nullptr;
  void* header_data = nullptr;
  long code = 0;
  std::string body;
};

Transfer transfer;

bool is_login(std::string const& url) {
  std::string const tail = "/auth/tokens";
  return url.size() >= tail.size() && url.compare(url.size() - tail.size(), tail.size(), tail) == 0;
}

void give_header(std::string line) {
  if (transfer.header) transfer.header(&line[0], 1, line.size(), transfer.header_data);
}

}  // namespace

// libcurl's declarations end an enum parameter with "...": clang warns of
// va_start after it, though the enums are as wide as an int.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_easy_setopt(CURL*, CURLoption option, ...) {
  va_list arguments;
  va_start(arguments, option);
  switch (option) {
    case CURLOPT_URL: transfer.url = va_arg(arguments, char const*); break;
    case CURLOPT_WRITEFUNCTION: transfer.write = va_arg(arguments, write_function); break;
    case CURLOPT_WRITEDATA: transfer.write_data = va_arg(arguments, void*); break;
    case CURLOPT_HEADERFUNCTION: transfer.header = va_arg(arguments, curl_write_callback); break;
    case CURLOPT_HEADERDATA: transfer.header_data = va_arg(arguments, void*); break;
    default: break;
  }
  va_end(arguments);
  return CURLE_OK;
}

CURLcode curl_easy_perform(CURL*) {
  bool const login = is_login(transfer.url);
  long const code = login ? 201 : transfer.code;
  give_header("HTTP/1.1 " + std::to_string(code) + " Fuzz\r\n");
  if (login) give_header("X-Subject-Token: fuzz-token\r\n");
  give_header("Content-Type: application/json\r\n");
  give_header("\r\n");
  std::string body = login ? std::string("{}") : transfer.body;
  if (transfer.write && !body.empty()) transfer.write(&body[0], 1, body.size(), transfer.write_data);
  return CURLE_OK;
}

CURLcode curl_easy_getinfo(CURL*, CURLINFO info, ...) {
  va_list arguments;
  va_start(arguments, info);
  switch (info) {
    case CURLINFO_RESPONSE_CODE: *va_arg(arguments, long*) = is_login(transfer.url) ? 201 : transfer.code; break;
    case CURLINFO_REDIRECT_URL: *va_arg(arguments, char**) = nullptr; break;
    default: break;
  }
  va_end(arguments);
  return CURLE_OK;
}

}  // extern "C"

namespace {

conf settings() {
  conf c;
  c.url = "http://cloud.invalid";
  c.username = "kestrova";
  c.password = "secret";
  c.admin_name = "admin";
  c.admin_password = "secret";
  c.domain = "default";
  c.project_id = "project-1";
  c.vm_id = c.vm_name = "kestrova-vm";
  c.api_version = rustack_api_version{"v2", "v3", "v3"};
  return c;
}

// Every request of the client, each on the reply.
void ask_everything(conf const& c) {
  curlAPI client(c);
  std::string text;
  std::vector<rustack_vm_info> servers;
  client.get_server_list(servers);
  server_conf server;
  client.get_server_config("server-1", server, false);
  client.get_server_status("server-1", text);
  server.hypervisor_hostname = "node-1";
  client.get_hypervisor_info(server);
  std::vector<network> networks;
  client.get_network_list(networks);
  rustack_server_parameters parameters;
  parameters.network_uuid = "network-1";
  server_conf made;
  client.create_server("volume-1", parameters, made);
  client.delete_server("server-1");
  client.attach_volume("server-1", "volume-1", text);
  client.detach_volume("server-1", "volume-1");

  volume disk;
  client.get_volume_info("project-1", "volume-1", disk);
  client.get_volume_status("project-1", "volume-1", text);
  disk.id = "volume-1";
  disk.size = "1";
  disk.tenant_id = "project-1";
  client.create_volume(disk, text, "snapshot-1");
  client.create_snapshot("project-1", "backup", disk, text);
  client.get_snapshot_status("project-1", "snapshot-1", text);
  client.set_volume_bootable("project-1", "volume-1", true);
  client.delete_volume("project-1", "volume-1");
  client.delete_snapshot("project-1", "snapshot-1");

  client.get_api_version("nova-api", text);
  client.get_keystone_api_version(text);
}

void read_as_tool_reply(std::string const& text) {
  boost::json::value value;
  if (!kestrova::json_reply::parse(text, "fuzz", value)) return;
  if (!kestrova::json_reply::is_filled_object(value, "fuzz")) return;
  for (auto const& member : value.get_object()) {
    std::uint64_t number = 0;
    kestrova::json_reply::to_uint64(kestrova::json_reply::text_of(member.value()), number);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static conf const c = settings();
  transfer.body = ks_fuzz::text_of(data, size);
  for (long code : {200L, 404L}) {
    transfer.code = code;
    ask_everything(c);
  }
  read_as_tool_reply(transfer.body);
  return 0;
}
