// A script inside the protected guest, started and watched through virsh and
// the guest's QEMU agent (guest-exec, then guest-exec-status polls). The
// guest needs no network; the hypervisor host is reached over ssh or tcp.
// A backup's "before" script owes its "after" script once its start is sent,
// until the agent has answered the start of "after"; a backup that stops
// early lets "before" end (or spend its time-out) before "after" starts.
// The clean-up that runs what is owed may hold the ending signals back: each
// of its calls of virsh and ssh ends within the script's time-out, and each
// of its two waits (for "before", then "after") within a total.
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include <boost/json.hpp>
#include <boost/system/system_error.hpp>

#include "rustack/call_time.h"
#include "rustack/curl_api.h"
#include "rustack/ks_module_rustack.h"
#include "rustack/marker_text.h"
#include "rustack/poll.h"
#include "support/log/ks_log.h"
#include "support/utils/ks_utils_common.h"
#include "support/utils/quoting.h"
#include "support/utils/scope_guard.h"

namespace {

char const* const kRunScriptSig =
    "int KsModuleRuStack::run_script_inside_vm(const string&, const string&, const string&, "
    "std::__cxx11::string&, curlAPI*, unsigned int&)";
char const* const kVirsh = "/usr/bin/virsh";
char const* const kProbe = "/usr/bin/test";

// The blank-separated arguments as the agent's JSON array items: every piece
// (consecutive blanks give empty ones) in double quotes, JSON-escaped,
// joined by ", ".
std::string quoted_arguments(std::string const& arguments) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t const blank = arguments.find(' ', start);
    std::string const piece = arguments.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    if (start != 0) out += ", ";
    out += "\"" + curlAPI::json_escaped(piece) + "\"";
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return out;
}

// The pid text of a guest-exec reply, without "}" and line breaks.
std::string pid_text(std::string const& output) {
  std::string pid;
  rustack_text::text_after_marker(output, "\"pid\":", pid);
  std::string out;
  for (char c : pid)
    if (c != '}' && c != '\n' && c != '\r') out += c;
  return out;
}

// A pid text is placed into the next agent request as a JSON number: it must
// be digits, blanks around them allowed.
bool is_pid(std::string const& text) { return ks_utils_common::is_digits(ks_utils_common::trimmed(text, " \t")); }

// virsh and its arguments up to the agent command, for `domain` on `host`.
std::string agent_command_prefix(std::string const& protocol, std::string const& host, std::string const& domain) {
  return "LANG=C " + std::string(kVirsh) + " -c " +
         kestrova::shell_quoted_if_needed("qemu+" + protocol + "://root@" + host + "/system") +
         " qemu-agent-command " + kestrova::shell_quoted_if_needed(domain) + " ";
}

// How a script that the agent reported as exited ended: its exit code, or the
// signal that ended it (the agent gives one or the other), as JSON texts.
struct script_end {
  std::string exit_code;
  std::string signal;
};

// What the start of a script (guest-exec) got.
enum class start_answer {
  pid,       // the agent started it
  refused,   // the agent refused it: it did not start
  not_sent,  // libvirt says it never sent the request: it did not start
  none,      // no answer (virsh ended by a signal or the time limit, a lost run, libvirt gave up
             // on the agent or lost it) or one without a pid: the request may have reached the agent
};

// libvirt's words (LANG=C keeps them so) for what it checks before it writes
// a request to the agent: the hypervisor, the domain, the agent's channel.
// Its time-out ("Guest agent not available for now") and a lost agent
// ("Guest agent disappeared while executing command") may come after the
// request was written, so they are not among them.
bool never_sent(std::string const& output) {
  static char const* const words[] = {
      "failed to connect to the hypervisor",  // virsh: no connection
      "failed to get domain",                  // virsh: no such domain
      "Domain not found",
      "domain is not running",
      "QEMU guest agent is not connected",
      "QEMU guest agent is not configured",
      "QEMU guest agent is not available due to an error",
  };
  for (char const* w : words)
    if (output.find(w) != std::string::npos) return true;
  return false;
}

start_answer answer_to_start(int status, std::string const& output) {
  // libvirt's words for an error reply of the agent.
  if (output.find("unable to execute QEMU agent command 'guest-exec'") != std::string::npos)
    return start_answer::refused;
  if (status == 0) return is_pid(pid_text(output)) ? start_answer::pid : start_answer::none;
  // Only virsh ending by itself says why; one ended by a signal may have
  // printed half of it.
  return status > 0 && status < 128 && never_sent(output) ? start_answer::not_sent : start_answer::none;
}

// Logs that the clean-up's calls have spent their total; a call not made.
int calls_spent(std::string& output) {
  output.clear();
  KsLogStream(KsLogLvl::Error) << kRunScriptSig << ": " << kVirsh
                               << " is not run: the clean-up has spent the time it gives the calls to the agent"
                               << std::endl;
  return 1;
}

// One call of virsh: run as the runner runs every command, or, with limited
// `calls` (the clean-up's), ended when it runs past its share, and not run
// once they are spent.
int run_call(std::string const& command, std::string& output, rustack_guest::call_time const& calls) {
  if (!calls.limited()) return ks_utils_common::execute_command(command, output);
  std::chrono::milliseconds const limit = calls.next();
  if (limit.count() == 0) return calls_spent(output);
  bool ran_past = false;
  int const status = ks_utils_common::execute_command_within(command, output, limit, ran_past);
  if (ran_past)
    KsLogStream(KsLogLvl::Error) << kRunScriptSig << ": " << kVirsh << " got no answer within "
                                 << (limit == calls.each() ? "the script's time-out of " : "the ")
                                 << rustack_guest::seconds_text(limit)
                                 << (limit == calls.each() ? " seconds" : " seconds the clean-up had left for it")
                                 << " and was ended" << std::endl;
  return status;
}

// The agent forgets a pid once it has reported the script's end.
bool pid_forgotten(std::string const& output) { return output.find("Invalid parameter 'pid'") != std::string::npos; }

// One guest-exec-status request: awaited once the script has exited (`end`
// filled), pending while it runs, failed (logged) when the request or its
// reply fails. With `forgotten_is_end`, an agent that no longer knows the
// pid counts as an exit of unknown code: its end was reported to a poll that
// a signal cut short.
rustack_poll::answer ask_exec_status(std::string const& prefix, std::string const& pid, curlAPI& client,
                                     script_end& end, bool forgotten_is_end,
                                     rustack_guest::call_time const& calls) {
  std::string const poll = "{\"execute\": \"guest-exec-status\", \"arguments\": {\"pid\": " + pid + "}}";
  std::string output;
  end = script_end{};
  int const status = run_call(prefix + kestrova::shell_quoted(poll), output, calls);
  if (status != 0) {
    if (forgotten_is_end && pid_forgotten(output)) return rustack_poll::answer::awaited;
    KsLogStream(KsLogLvl::Error) << kRunScriptSig << ": can't get exec status of running script. " << kVirsh
                                 << " returned: " << status << " with error: " << kestrova::as_quoted_output(output)
                                 << std::endl;
    return rustack_poll::answer::failed;
  }

  std::string exited;
  try {
    boost::json::value reply;
    if (client.parse_result_string(output, reply) != 0) return rustack_poll::answer::failed;
    for (auto const& member : reply.as_object()) {
      if (member.key() != "return") continue;
      if (!member.value().is_object()) {
        KsLogStream(KsLogLvl::Error) << kRunScriptSig << ": json value is not an object" << std::endl;
        return rustack_poll::answer::failed;
      }
      boost::json::object const& info = member.value().as_object();
      if (info.empty()) {
        KsLogStream(KsLogLvl::Error) << kRunScriptSig << ": json object is empty. "
                                     << "Expected virsh command exec info" << std::endl;
        return rustack_poll::answer::failed;
      }
      // Captured output and its truncation flags are of no use here.
      for (auto const& field : info) {
        if (field.key() == "exitcode") end.exit_code = boost::json::serialize(field.value());
        else if (field.key() == "signal") end.signal = boost::json::serialize(field.value());
        else if (field.key() == "exited") exited = boost::json::serialize(field.value());
      }
    }
  } catch (boost::system::system_error const& e) {
    KsLogStream(KsLogLvl::Error) << kRunScriptSig << ": json: " << kestrova::as_one_line(e.what()) << std::endl;
    return rustack_poll::answer::failed;
  } catch (std::exception const& e) {
    KsLogStream(KsLogLvl::Error) << kRunScriptSig << ": exception:" << kestrova::as_one_line(e.what()) << std::endl;
    return rustack_poll::answer::failed;
  }
  return exited == "true" ? rustack_poll::answer::awaited : rustack_poll::answer::pending;
}

}  // namespace

int KsModuleRuStack::run_script_inside_vm(std::string const& host, std::string const& domain,
                                          std::string const& script, std::string& arguments, curlAPI* client,
                                          unsigned int& timeout) {
  return run_guest_script(host, domain, script, arguments, client, timeout, guest_script_role::plain);
}

int KsModuleRuStack::run_before_script_inside_vm(guest_script_call const& call, curlAPI* client) {
  owed_after.expect(call);
  std::string arguments = "before";
  unsigned int timeout = call.timeout;
  int const result =
      run_guest_script(call.host, call.domain, call.before, arguments, client, timeout, guest_script_role::before);
  if (!owed_after.owed() && !call.after.empty())
    KsLogStream(KsLogLvl::Info) << "The script '" << kestrova::as_one_line(call.after)
                                << "' with 'after' is not run inside VM " << kestrova::as_one_line(call.domain)
                                << ": the agent did not start its 'before' script" << std::endl;
  return result;
}

int KsModuleRuStack::run_guest_script(std::string const& host, std::string const& domain, std::string const& script,
                                      std::string& arguments, curlAPI* client, unsigned int& timeout,
                                      guest_script_role role) {
  if (!client) return 1;
  // The host goes into the libvirt address and to ssh: a user, port, path or
  // query there ("?command=" names the program libvirt runs over ssh) would
  // change what is reached or run. Such a host is refused like one that
  // cannot be reached.
  if (!ks_utils_common::is_uri_host(host)) {
    KsLogStream(KsLogLvl::Error) << kRunScriptSig << ": the hypervisor address "
                                 << kestrova::as_one_line(kestrova_common::single_quoted(host))
                                 << " is not a host name, an IPv4 address or an IPv6 address in brackets; "
                                 << "no script is run inside VM " << kestrova::as_one_line(domain) << std::endl;
    return 1;
  }

  std::string output;
  if (run_call(std::string(kVirsh) + " -v", output, calls_) != 0) {
    KsLogStream(KsLogLvl::Warning) << kRunScriptSig << ": " << kVirsh << " is not installed. Install it first"
                                   << std::endl;
    return 1;
  }
  // ssh takes an IPv6 address bare, as libvirt hands it over from the address.
  std::string const ssh_host = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  if (settings.protocol == "ssh") {
    std::chrono::milliseconds const limit = calls_.limited() ? calls_.next() : std::chrono::milliseconds(0);
    if (calls_.limited() && limit.count() == 0) return calls_spent(output);
    if (!openstack::test_ssh_connection(ssh_host, "root", 5, true, "", false, limit)) return 1;
  }

  arguments = quoted_arguments(arguments);
  bool const probe = script == kProbe;
  // Every value is escaped for JSON and the JSON quoted for the shell as a
  // whole, so no path or argument can break the request or the command.
  std::string const prefix = agent_command_prefix(settings.protocol, host, domain);
  std::string const start = "{\"execute\": \"guest-exec\", \"arguments\":{\"path\": \"" +
                            curlAPI::json_escaped(script) + "\",\"arg\": [" + arguments + "]}}";

  // "after" is owed from the moment the start of "before" is sent, and the
  // owed "after" script until its own start is answered: a signal that ends
  // either call before then leaves "after" to the clean-up.
  bool const before = role == guest_script_role::before;
  // A start the clean-up has no time left for is not sent, so not owed twice.
  if (calls_.limited() && calls_.next().count() == 0) return calls_spent(output);
  if (before) owed_after.before_sent();
  if (role == guest_script_role::owed_after) owed_after.after_sent();
  // The Error of a failed start quotes what its own call printed.
  output.clear();
  int const status = run_call(prefix + kestrova::shell_quoted(start), output, calls_);
  start_answer const answer = answer_to_start(status, output);
  if (role == guest_script_role::owed_after && (answer == start_answer::pid || answer == start_answer::refused))
    owed_after.after_answered();
  if (before && (answer == start_answer::refused || answer == start_answer::not_sent)) owed_after.before_not_started();
  if (status != 0) {
    if (probe)
      KsLogStream(KsLogLvl::Error) << kRunScriptSig << ": internal VM script execution timed out" << std::endl;
    else
      KsLogStream(KsLogLvl::Error) << kRunScriptSig << ": can't execute script inside VM. " << kVirsh
                                   << " returned: " << status
                                   << " with error: " << kestrova::as_quoted_output(output)
                                   << std::endl;
    return 1;
  }

  std::string const pid = pid_text(output);
  if (!is_pid(pid)) {
    KsLogStream(KsLogLvl::Error) << kRunScriptSig << ": can't get pid of the script started inside VM from: "
                                 << kestrova::as_quoted_output(output) << std::endl;
    return 1;
  }
  if (before) owed_after.before_started(pid, timeout);
  if (!probe)
    KsLogStream(KsLogLvl::Info) << "Run command '" << kestrova::as_one_line(script) << "' with argument '"
                                << arguments << "' inside VM: " << kestrova::as_one_line(domain) << ", pid: " << pid
                                << std::endl;

  rustack_poll::pause(std::chrono::milliseconds(10));
  script_end end;
  unsigned int asked = 0;
  // Asks at once, after each pause and once more after the last one: a
  // script that has ended by then counts with its exit code.
  rustack_poll::ending const ending = rustack_poll::poll(timeout, rustack_poll::order::ask_around_sleeps, [&] {
    if (before) owed_after.before_pauses(timeout - asked);
    ++asked;
    rustack_poll::answer const answer = ask_exec_status(prefix, pid, *client, end, false, calls_);
    if (before && answer == rustack_poll::answer::awaited) owed_after.before_ended();
    return answer;
  });
  if (ending == rustack_poll::ending::failed) return 1;
  if (ending == rustack_poll::ending::bound) {
    KsLogStream(KsLogLvl::Error) << kRunScriptSig << ": internal VM script execution timed out" << std::endl;
    return 1;
  }
  if (end.exit_code.empty() && !end.signal.empty()) {
    // A killed script did not finish its work.
    KsLogStream(KsLogLvl::Error) << kRunScriptSig << ": internal VM script was killed by signal "
                                 << kestrova::as_one_line(end.signal) << std::endl;
    return 1;
  }
  if (end.exit_code.empty()) {
    KsLogStream(KsLogLvl::Error) << kRunScriptSig << ": got empty exit code for executed script" << std::endl;
    return 1;
  }
  if (end.exit_code == "0") return 0;
  KsLogStream(KsLogLvl::Error) << kRunScriptSig
                               << ": internal VM script returned: " << kestrova::as_one_line(end.exit_code)
                               << std::endl;
  return 1;
}

KsModuleRuStack::before_script_state KsModuleRuStack::await_before_script(curlAPI& client) {
  guest_script_call const call = owed_after.call();
  std::string const pid = owed_after.before_pid();
  std::string const prefix = agent_command_prefix(settings.protocol, call.host, call.domain);
  unsigned int const bound = owed_after.before_pauses_left();
  unsigned int asked = 0;
  script_end end;
  rustack_poll::ending const ending = rustack_poll::poll(bound, rustack_poll::order::ask_around_sleeps, [&] {
    // A wait cut short by a signal goes on from here in the shutdown.
    owed_after.before_pauses(bound - asked);
    ++asked;
    rustack_poll::answer const answer = ask_exec_status(prefix, pid, client, end, true, calls_);
    if (answer == rustack_poll::answer::awaited) owed_after.before_ended();
    return answer;
  });
  switch (ending) {
    case rustack_poll::ending::awaited:
      return before_script_state::ended;
    case rustack_poll::ending::bound:
      return before_script_state::running;
    case rustack_poll::ending::failed:
      break;
  }
  return before_script_state::unknown;
}

int KsModuleRuStack::run_owed_after_call(curlAPI& client) {
  guest_script_call const call = owed_after.call();
  std::string arguments = "after";
  unsigned int timeout = call.timeout;
  return run_guest_script(call.host, call.domain, call.after, arguments, &client, timeout,
                          guest_script_role::owed_after);
}

void KsModuleRuStack::wait_out_before_script() {
  unsigned int const bound = owed_after.before_pauses_left();
  unsigned int paused = 0;
  // A wait cut short by a signal goes on from here in the shutdown.
  rustack_poll::poll(bound, rustack_poll::order::ask_then_sleep, [&] {
    owed_after.before_pauses(bound - paused++);
    return rustack_poll::answer::pending;
  });
  owed_after.before_pauses(0);
}

void KsModuleRuStack::run_owed_after_script(curlAPI& client, char const* signature) {
  if (!owed_after.owed()) return;
  guest_script_call const call = owed_after.call();
  std::string const domain = kestrova::as_one_line(call.domain);
  std::string const before = "'" + kestrova::as_one_line(call.before) + "'";
  std::string const after = "'" + kestrova::as_one_line(call.after) + "'";
  // What is still owed after the last start there is: the guest may stay
  // quiesced, which only an administrator can mend now.
  auto give_up = [&](bool sent) {
    owed_after.abandon();
    KsLogStream(KsLogLvl::Error) << signature << ": the script " << after << " with 'after' "
                                 << (sent ? "got no answer to its start" : "could not be started") << " inside VM "
                                 << domain << "; the guest may stay as its 'before' script " << before << " left it"
                                 << std::endl;
  };
  // Its once more was sent and cut short (a signal in the middle of the
  // failure's clean-up): it was the last.
  if (owed_after.starts_spent()) {
    give_up(true);
    return;
  }
  // The clean-up may hold the ending signals back: no call of it waits
  // longer than the script may take, and each of its two waits has a total,
  // the pauses it counts and one time-out more for its calls.
  std::chrono::milliseconds const each = std::chrono::seconds(std::max(1u, call.timeout));
  auto unlimited = kestrova::on_scope_exit([this] { calls_ = rustack_guest::call_time(); });
  calls_ = rustack_guest::call_time(each, std::chrono::seconds(owed_after.before_pauses_left()) + each);
  bool const started_once = owed_after.where() == rustack_guest::owed_after_script::stage::started_once_unconfirmed;
  // "after" started while "before" still runs would be undone by it (an
  // application quiesced again that nothing thaws). One whose start was sent
  // has waited for "before" already.
  if (!started_once && !owed_after.before_start_answered()) {
    // No pid to follow: "before" gets its whole time-out.
    KsLogStream(KsLogLvl::Warning) << "The 'before' script " << before << " may have started inside VM " << domain
                                   << ": its start got no answer; its 'after' script " << after
                                   << " runs once its time-out of " << call.timeout << " seconds is over" << std::endl;
    wait_out_before_script();
  } else if (!started_once && !owed_after.before_has_ended()) {
    KsLogStream(KsLogLvl::Info) << "Waiting for the 'before' script " << before << " (pid "
                                << kestrova::as_one_line(ks_utils_common::trimmed(owed_after.before_pid(), " \t"))
                                << ") inside VM " << domain << " to end before its 'after' script runs" << std::endl;
    switch (await_before_script(client)) {
      case before_script_state::ended:
        break;
      case before_script_state::running:
        KsLogStream(KsLogLvl::Warning) << "The 'before' script " << before << " still runs inside VM " << domain
                                       << " at the end of its time-out; its 'after' script " << after
                                       << " runs all the same" << std::endl;
        break;
      case before_script_state::unknown:
        KsLogStream(KsLogLvl::Warning) << "Whether the 'before' script " << before << " still runs inside VM "
                                       << domain << " is not known; its 'after' script " << after
                                       << " runs all the same" << std::endl;
        break;
    }
  }
  if (started_once)
    KsLogStream(KsLogLvl::Warning) << "The script " << after << " with 'after' may have started once already inside VM "
                                   << domain << ": its start got no answer; it runs again" << std::endl;
  KsLogStream(KsLogLvl::Info) << "Running the script " << after << " with 'after' inside VM " << domain
                              << (owed_after.before_has_ended() ? ", whose 'before' script has ended" : "")
                              << std::endl;
  calls_ = rustack_guest::call_time(each, each + each);
  int const result = run_owed_after_call(client);
  if (owed_after.owed()) {
    // This was the once more.
    give_up(owed_after.where() != rustack_guest::owed_after_script::stage::owed);
  } else if (result != 0) {
    KsLogStream(KsLogLvl::Error) << signature << ": the script " << after << " with 'after' failed inside VM "
                                 << domain << std::endl;
  }
}
