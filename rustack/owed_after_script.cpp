/*
 * Carries out the state changes of owed_after_script. Every method holds the shutdown signals
 * while it writes, so the handler never reads a half-made state. expect clears everything, and
 * before_sent and before_started make "after" owed only when there is one. after_sent moves owed
 * to one start and then two, and after that changes nothing.
 */
#include "rustack/owed_after_script.h"

#include <utility>

#include "support/utils/signals_held.h"

namespace rustack_guest {

namespace {

using held = kestrova::signals_held;
constexpr held::which kShutdown = held::which::shutdown;

}  // namespace

void owed_after_script::expect(guest_script_call call) {
  held h(kShutdown);
  stage_ = stage::none;
  call_ = std::move(call);
  // A fresh call counts as answered, as in a new object, so before_start_answered reads false only
  // between before_sent and its answer.
  before_start_answered_ = true;
  before_pid_.clear();
  before_ended_ = false;
  before_pauses_left_ = 0;
}

void owed_after_script::before_sent() {
  held h(kShutdown);
  before_start_answered_ = false;
  before_pid_.clear();
  before_ended_ = false;
  // No answer yet, so the whole time-out of "before" is still ahead as pauses.
  before_pauses_left_ = call_.timeout;
  stage_ = call_.after.empty() ? stage::none : stage::owed;
}

void owed_after_script::before_started(std::string pid, unsigned int pauses_left) {
  held h(kShutdown);
  before_start_answered_ = true;
  before_pid_ = std::move(pid);
  before_pauses_left_ = pauses_left;
  stage_ = call_.after.empty() ? stage::none : stage::owed;
}

void owed_after_script::before_not_started() {
  held h(kShutdown);
  before_start_answered_ = true;
  stage_ = stage::none;
}

void owed_after_script::before_pauses(unsigned int left) {
  held h(kShutdown);
  before_pauses_left_ = left;
}

void owed_after_script::before_ended() {
  held h(kShutdown);
  before_ended_ = true;
}

void owed_after_script::after_sent() {
  held h(kShutdown);
  if (stage_ == stage::owed)
    stage_ = stage::started_once_unconfirmed;
  else if (stage_ == stage::started_once_unconfirmed)
    stage_ = stage::started_twice_unconfirmed;
}

void owed_after_script::after_answered() {
  held h(kShutdown);
  if (stage_ == stage::started_once_unconfirmed || stage_ == stage::started_twice_unconfirmed) stage_ = stage::none;
}

void owed_after_script::abandon() {
  held h(kShutdown);
  stage_ = stage::none;
}

}  // namespace rustack_guest
