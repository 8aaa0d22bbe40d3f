// The "after" guest script that a backup owes once its "before" script may
// have started, and where that "before" script stands.
//
// The debt runs from the moment the start of "before" is sent until the
// agent's answer to the start of "after". It ends early only when the start
// of "before" is refused, by the agent or by libvirt saying that it never
// sent the request (it cannot reach the hypervisor, the domain or the
// agent's channel): "before" did not start. Any other start without a pid (a
// signal or the clean-up's time limit ended its virsh call, libvirt gave up
// waiting for the agent or lost it, or a reply without one) may or may not
// have reached the agent: "before" may run, with no pid to follow, and
// "after" stays owed. Likewise a start of "after" that got no pid and no
// refusal may or may not have reached the agent: it stays owed, and is
// started once more, saying that it may have started once already. That
// once more is the last, whatever cuts it: "after" starts at most twice.
// Thawing twice is better than a guest left quiesced; a third start would
// only repeat what got no answer twice.
//
//   none --before_sent--> owed (before unanswered) --before_started--> owed
//   owed (before unanswered) --before_not_started--> none
//   owed --after_sent--> started_once_unconfirmed
//   started_once_unconfirmed --after_sent--> started_twice_unconfirmed
//   started_*_unconfirmed --after_answered--> none
//   anything --abandon--> none (the clean-up has tried its once more)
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
    owed,                      // "before" may have started; the start of "after" not yet sent
    started_once_unconfirmed,  // the start of "after" was sent and got no answer
    started_twice_unconfirmed,  // so was its once more, the last start there is
  };

  // A "before" script is about to run: whatever was owed is dropped, and
  // nothing is owed until before_sent.
  void expect(guest_script_call call);
  // The start of "before" is about to be sent: "after" is owed (when there
  // is one) while that start has no answer, with the whole time-out of
  // "before" ahead.
  void before_sent();
  // The agent answered the start of "before" with `pid`: "after" stays owed
  // (when there is one), with `pauses_left` pauses of the time-out of
  // "before" ahead.
  void before_started(std::string pid, unsigned int pauses_left);
  // The start of "before" was answered without a pid: nothing is owed.
  void before_not_started();
  // What is left of the time-out of "before".
  void before_pauses(unsigned int left);
  // The agent reported the end of "before" (it forgets the pid then).
  void before_ended();
  // The start of the owed "after" is about to be sent; it stays owed until
  // after_answered. Nothing changes when nothing is owed, nor when both
  // starts there are were sent.
  void after_sent();
  // The start of "after" that was sent got its answer, a pid or the
  // agent's refusal: nothing is owed any more.
  void after_answered();
  // The clean-up gives up what is owed (after its one more start).
  void abandon();

  stage where() const { return stage_; }
  bool owed() const { return stage_ != stage::none; }
  // Both starts of "after" were sent and neither got an answer: none is left.
  bool starts_spent() const { return stage_ == stage::started_twice_unconfirmed; }
  guest_script_call const& call() const { return call_; }
  // False while the start of "before" has no answer: then there is no pid.
  bool before_start_answered() const { return before_start_answered_; }
  std::string const& before_pid() const { return before_pid_; }
  bool before_has_ended() const { return before_ended_; }
  unsigned int before_pauses_left() const { return before_pauses_left_; }

 private:
  guest_script_call call_;
  stage stage_ = stage::none;
  bool before_start_answered_ = true;
  std::string before_pid_;
  bool before_ended_ = false;
  unsigned int before_pauses_left_ = 0;
};

}  // namespace rustack_guest
