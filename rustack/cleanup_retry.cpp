/*
 * Wraps clean-up work so that one failure does not stop the rest. run_step turns an escaping
 * exception into an Error line and a false result. with_retries repeats a boolean attempt through
 * rustack_poll::poll, with pauses between calls. remove_objects runs settle, clean_after_backup
 * and drop_gone as one retried round, then lets report_leftovers decide the result.
 */
#include "rustack/cleanup_retry.h"

#include <exception>

#include "rustack/curl_api.h"
#include "rustack/leftovers.h"
#include "rustack/poll.h"
#include "support/log/ks_log.h"
#include "support/utils/quoting.h"

namespace rustack_cleanup {

bool run_step(char const* signature, char const* what, std::function<void()> const& step) noexcept {
  // The logger swallows its own exceptions, so run_step stays noexcept even when writing the line
  // fails.
  auto const log = [&](char const* text) noexcept {
    try {
      KsLogStream(KsLogLvl::Error) << signature << ": clean-up: " << what << ": " << kestrova::as_one_line(text)
                                   << std::endl;
    } catch (...) {
      // The next step runs without the line.
    }
  };
  try {
    step();
    return true;
  } catch (std::exception const& e) {
    log(e.what());
  } catch (...) {
    log("an exception of unknown type");
  }
  return false;
}

bool with_retries(retry_policy const& policy, std::function<bool()> const& attempt) {
  // One call at least; a pause between two.
  std::uint64_t const pauses = policy.tries > 1 ? static_cast<std::uint64_t>(policy.tries - 1) : 0;
  // tries 3 gives 2 pauses. Only an awaited ending counts as success.
  return rustack_poll::poll(
             pauses, rustack_poll::order::ask_around_sleeps,
             [&] { return attempt() ? rustack_poll::answer::awaited : rustack_poll::answer::pending; },
             policy.pause) == rustack_poll::ending::awaited;
}

bool remove_objects(curlAPI& client, std::string const& project, std::vector<std::string>& snapshots,
                    std::set<std::string>& volumes, std::string const& server, std::uint32_t settle_bound,
                    char const* signature, retry_policy const& policy) {
  if (snapshots.empty() && volumes.empty()) return true;
  // The result of with_retries is not used: report_leftovers decides from what the lists still
  // hold after the last round.
  with_retries(policy, [&] {
    settle(client, project, snapshots, volumes, settle_bound);
    client.clean_after_backup(project, snapshots, volumes, server);
    return drop_gone(client, project, snapshots, volumes);
  });
  return report_leftovers(client, project, snapshots, volumes, signature);
}

}  // namespace rustack_cleanup
