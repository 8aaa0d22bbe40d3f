// The "after" guest script that a backup owes once its "before" script has
// started, and where that "before" script stands.
//
// The debt runs from the agent's answer to the start of "before" (a pid)
// until the agent's answer to the start of "after". A start of "after" that
// got no answer (a signal ended its virsh call) may or may not have reached
// the agent: the script stays owed, and whoever runs it again says that it
// may have started once already. Thawing twice is better than a guest left
// quiesced.
//
//   none --before_started--> owed --after_sent--> started_once_unconfirmed
//   started_once_unconfirmed --after_sent--> started_once_unconfirmed
//   started_once_unconfirmed --after_answered--> none
//   anything --expect--> none (a new "before" script)
//
// The shutdown handler reads it and runs what is owed: every transition
// holds the shutdown signals while it writes, so the handler never finds one
// half made.
#pragma once

#include <string>

namespace rustack_guest {

// A "before" guest script and the "after" script it owes.
struct guest_script_call {
  std::string host;          // the hypervisor
  std::string domain;        // the guest, as the hypervisor names it
  std::string before;        // the "before" script
  std::string after;         // the "after" script; empty: nothing is owed
  unsigned int timeout = 5;  // of each
};

class owed_after_script {
 public:
  enum class stage {
    none,                      // nothing is owed
    owed,                      // "before" started; the start of "after" not yet sent
    started_once_unconfirmed,  // the start of "after" was sent and got no answer
  };

  // The start of call.before is about to be sent: whatever was owed is
  // dropped, and nothing is owed until before_started.
  void expect(guest_script_call call);
  // The agent answered the start of "before" with `pid`: "after" is owed
  // (when there is one), with `pauses_left` pauses of the time-out of
  // "before" ahead.
  void before_started(std::string pid, unsigned int pauses_left);
  // What is left of the time-out of "before".
  void before_pauses(unsigned int left);
  // The agent reported the end of "before" (it forgets the pid then).
  void before_ended();
  // The start of the owed "after" is about to be sent; it stays owed until
  // after_answered. Nothing changes when nothing is owed.
  void after_sent();
  // The start of "after" that was sent got its answer, a pid or the
  // agent's refusal: nothing is owed any more.
  void after_answered();

  stage where() const { return stage_; }
  bool owed() const { return stage_ != stage::none; }
  guest_script_call const& call() const { return call_; }
  std::string const& before_pid() const { return before_pid_; }
  bool before_has_ended() const { return before_ended_; }
  unsigned int before_pauses_left() const { return before_pauses_left_; }

 private:
  guest_script_call call_;
  stage stage_ = stage::none;
  std::string before_pid_;
  bool before_ended_ = false;
  unsigned int before_pauses_left_ = 0;
};

}  // namespace rustack_guest
