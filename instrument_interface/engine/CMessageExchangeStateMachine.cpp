/*
 * Runs the exchange of messages and responses between host and application as a table of rules,
 * one per state. Each event method (On...) sets or clears flags and then calls Step, which runs
 * the current state's rule and then may hand on held-back input, running the rule again for each
 * item. The one-shot request flags are seen only by the first rule run of a step. Reset,
 * ResetForDeviceClear, OnResponseRequestAcknowledged and the relaxed-mode setters change flags
 * without a step. IsRespondingAllowed reads the result to tell whether a response may be sent now.
 */
#include "engine/CMessageExchangeStateMachine.h"

#include "engine/DoVovuriStatus.h"

// Entry i is the rule for state value i, so the order here must follow the state enumeration from
// kIdle to kDeadlock.
const CMessageExchangeStateMachine::Rule CMessageExchangeStateMachine::MepStateTable[kStateCount] = {
    &CMessageExchangeStateMachine::RuleIdle,     &CMessageExchangeStateMachine::RuleRead,
    &CMessageExchangeStateMachine::RuleQuery,    &CMessageExchangeStateMachine::RuleSend,
    &CMessageExchangeStateMachine::RuleResponse, &CMessageExchangeStateMachine::RuleDone,
    &CMessageExchangeStateMachine::RuleDeadlock,
};

void CMessageExchangeStateMachine::RunRule() {
  const Rule rule = MepStateTable[state_];
  (this->*rule)();
}

// --- the step ----------------------------------------------------------------------------------------

void CMessageExchangeStateMachine::Step() {
  // The first run is the only one that sees the one-shot flags below, so a query, read request or
  // processed message acts once even when held input is handed on afterwards.
  RunRule();
  message_processed_ = 0;
  query_detected_ = 0;
  read_request_ = 0;
  deadlock_request_ = 0;

  // Held input waits while the current message's END, a trigger, an unterminated condition or a
  // device clear is in hand. Each of those is cleared by its own event, whose step then releases
  // the input here.
  if (NothingHeldBack()) return;
  if (end_received_ || trigger_active_ || unterminated_ || device_clear_active_) return;
  // Example: a message arriving after END sets message_held_ in OnMessageData. Once OnEndProcessed
  // clears end_received_, this step makes it the active message and the rule moves Idle or Done to
  // Read.
  if (message_held_) {
    message_held_ = 0;
    message_active_ = 1;
    RunRule();
  }
  // The step returns after a held END, so held triggers wait for a later step.
  if (end_held_) {
    if (!end_received_ && !trigger_active_) {
      end_held_ = 0;
      end_received_ = 1;
    }
    RunRule();
    return;
  }
  // Held triggers are counted and handed on one per step, and only when IsFree allows.
  if (triggers_held_ != 0) {
    if (IsFree()) {
      --triggers_held_;
      trigger_reported_ = 0;
      trigger_active_ = 1;
    }
    RunRule();
  }
}

// --- state rules -------------------------------------------------------------------------------------

void CMessageExchangeStateMachine::SetUnterminated() {
  unterminated_ = 1;
  unterminated_reported_ = 0;
}

void CMessageExchangeStateMachine::RequestResponseUnlessQueued() {
  if (!response_queued_ && !request_reported_) response_requested_ = 1;
}

void CMessageExchangeStateMachine::Interrupt() {
  response_requested_ = 0;
  request_reported_ = 0;
  response_queued_ = 0;
  interrupted_ = 1;
}

void CMessageExchangeStateMachine::RuleIdle() {
  if (message_active_ || trigger_active_) {
    state_ = kRead;
  } else if (host_read_pending_ && !relaxed_mode_ && NothingElseInHand() && !unterminated_) {
    SetUnterminated();
  }
}

// A query detected while the host is already reading: a message together with a trigger goes to
// Query; held-back input interrupts the response and stays in Read; otherwise the machine goes to
// Send and asks for a response.
void CMessageExchangeStateMachine::ReadQueryDetectedRows() {
  if (!query_detected_) return;
  if (trigger_active_ && message_active_) {
    state_ = kQuery;
    response_sent_ = 0;
  } else if (InputHeldBack() && !unterminated_) {
    response_queued_ = 0;
    interrupted_ = 1;
    response_sent_ = 0;
  } else {
    state_ = kSend;
    RequestResponseUnlessQueued();
    response_sent_ = 0;
  }
}

void CMessageExchangeStateMachine::RuleRead() {
  if (!host_read_pending_) {
    if (message_processed_) {
      state_ = kIdle;
    } else if (query_detected_) {
      state_ = kQuery;
      response_sent_ = 0;
    }
    return;
  }
  // In relaxed mode, a processed message with a host read pending returns to Idle and asks for a
  // response.
  if (relaxed_mode_ && message_processed_) {
    state_ = kIdle;
    RequestResponseUnlessQueued();
  } else if (NothingElseInHand() && !unterminated_) {
    SetUnterminated();
  }
  ReadQueryDetectedRows();
}

void CMessageExchangeStateMachine::RuleQuery() {
  if (message_processed_) {
    if (!InputHeldBack()) {
      state_ = kResponse;
    } else {
      state_ = kRead;
      response_queued_ = 0;
      interrupted_ = 1;
    }
  } else if (host_read_pending_ && !(trigger_active_ && message_active_)) {
    if (NothingElseInHand() && !unterminated_) SetUnterminated();
    if (InputHeldBack() && !unterminated_) {
      state_ = kRead;
      response_queued_ = 0;
      interrupted_ = 1;
    } else {
      state_ = kSend;
      RequestResponseUnlessQueued();
    }
  } else if (deadlock_request_ && !(trigger_active_ && !message_active_)) {
    state_ = kDeadlock;
    response_requested_ = 0;
    request_reported_ = 0;
    response_queued_ = 0;
  }
}

void CMessageExchangeStateMachine::RuleSend() {
  if (message_processed_) {
    state_ = response_sent_ ? kDone : kResponse;
  } else if (NothingElseInHand() && !unterminated_) {
    SetUnterminated();
  } else if (InputHeldBack() && !unterminated_ && !response_sent_) {
    // Input that arrives after the whole response (END included) has gone interrupts nothing: the host
    // has read it, and may write its next message before the application has said that the query's
    // message is done. That input stays held back until then (the step hands it on).
    state_ = kRead;
    Interrupt();
  }
}

void CMessageExchangeStateMachine::RuleResponse() {
  if (response_sent_) {
    state_ = kDone;
  } else if (read_request_ && !response_queued_ && !request_reported_) {
    response_requested_ = 1;
  } else if (message_active_ || trigger_active_) {
    state_ = kRead;
    Interrupt();
  }
}

void CMessageExchangeStateMachine::RuleDone() {
  if (message_active_ || trigger_active_) state_ = kRead;
}

void CMessageExchangeStateMachine::RuleDeadlock() {
  if (message_processed_) state_ = kDone;
}

// --- events ------------------------------------------------------------------------------------------

void CMessageExchangeStateMachine::OnMessageData() {
  // Data from the host ends any read it had pending.
  host_read_pending_ = 0;
  if (!end_received_ && !trigger_active_) {
    message_active_ = 1;
  } else {
    message_held_ = 1;
  }
  Step();
}

void CMessageExchangeStateMachine::OnEndReceived() {
  if (!end_received_ && !trigger_active_) {
    end_received_ = 1;
  } else {
    end_held_ = 1;
  }
  Step();
}

void CMessageExchangeStateMachine::OnTrigger() {
  host_read_pending_ = 0;
  if (IsFree()) {
    trigger_active_ = 1;
    trigger_reported_ = 0;
  } else {
    ++triggers_held_;
  }
  Step();
}

void CMessageExchangeStateMachine::OnReadRequest() {
  // In relaxed mode, a read in Done or Idle asks for a response at once.
  if (relaxed_mode_ && DoneOrIdleWithoutUnterminated() && !response_queued_ && !request_reported_) {
    response_requested_ = 1;
  }
  host_read_pending_ = 1;
  read_request_ = 1;
  Step();
}

void CMessageExchangeStateMachine::OnResponseQueued() {
  // In relaxed mode, a response queued in Done or Idle jumps straight to Response and drops the
  // message state.
  if (relaxed_mode_ && DoneOrIdleWithoutUnterminated()) {
    state_ = kResponse;
    end_received_ = 0;
    message_active_ = 0;
    host_read_pending_ = 0;
    response_sent_ = 0;
  }
  response_requested_ = 0;
  request_reported_ = 0;
  response_queued_ = 1;
  Step();
}

void CMessageExchangeStateMachine::OnResponseSent() {
  response_queued_ = 0;
  response_sent_ = 1;
  Step();
}

void CMessageExchangeStateMachine::OnResponseRequestReported() {
  request_reported_ = 1;
  response_requested_ = 0;
  Step();
}

// Example: message and END in, state Read, no host read: this step moves to Query. A later
// OnReadRequest then takes RuleQuery to Send.
void CMessageExchangeStateMachine::OnQueryDetected() {
  query_detected_ = 1;
  Step();
}

void CMessageExchangeStateMachine::OnMessageProcessed() {
  end_received_ = 0;
  message_active_ = 0;
  trigger_active_ = 0;
  message_processed_ = 1;
  Step();
}

void CMessageExchangeStateMachine::OnEndProcessed() {
  end_received_ = 0;
  Step();
}

void CMessageExchangeStateMachine::OnDeadlockRequest() {
  deadlock_request_ = 1;
  Step();
}

void CMessageExchangeStateMachine::OnUnterminatedAcknowledged() {
  unterminated_ = 0;
  response_queued_ = 0;
  response_requested_ = 0;
  request_reported_ = 0;
  message_active_ = 0;
  // The acknowledged query is over, so the machine goes to Done whatever state it was in.
  state_ = kDone;
  Step();
}

void CMessageExchangeStateMachine::OnUnterminatedReported() {
  unterminated_reported_ = 1;
  Step();
}

void CMessageExchangeStateMachine::OnInterruptionReported() {
  interrupted_ = 0;
  Step();
}

void CMessageExchangeStateMachine::OnDeviceClearDone() {
  device_clear_active_ = 0;
  Step();
}

void CMessageExchangeStateMachine::OnInputDiscarded() {
  // The held message goes first. Otherwise only an active message still lacking its END is
  // dropped, and Read falls back to Idle unless a trigger is active.
  if (message_held_) {
    message_held_ = 0;  // it waited behind the application's message or trigger, which go on
  } else if (message_active_ && !end_received_) {
    message_active_ = 0;
    if (state_ == kRead && !trigger_active_) state_ = kIdle;
  }
  Step();
}

void CMessageExchangeStateMachine::OnTriggerDone() {
  trigger_active_ = 0;
  Step();
}

void CMessageExchangeStateMachine::OnTriggerReported() {
  trigger_reported_ = 1;
  Step();
}

// --- operations without the step ---------------------------------------------------------------------

void CMessageExchangeStateMachine::Reset() {
  // relaxed_mode_ is left as it is.
  state_ = kIdle;
  message_active_ = message_held_ = host_read_pending_ = end_received_ = end_held_ = 0;
  response_requested_ = request_reported_ = response_queued_ = response_sent_ = 0;
  device_clear_active_ = trigger_active_ = trigger_reported_ = 0;
  triggers_held_ = 0;
  interrupted_ = unterminated_ = unterminated_reported_ = 0;
  message_processed_ = query_detected_ = read_request_ = deadlock_request_ = 0;
}

void CMessageExchangeStateMachine::ResetForDeviceClear() {
  Reset();
  // This flag keeps Step from handing on held input until OnDeviceClearDone.
  device_clear_active_ = 1;
}

void CMessageExchangeStateMachine::OnResponseRequestAcknowledged() {
  // Clearing request_reported_ lets the next read request in Done or Idle raise
  // response_requested_ again.
  if (relaxed_mode_ && DoneOrIdleWithoutUnterminated()) request_reported_ = 0;
}

void CMessageExchangeStateMachine::EnableRelaxedMode(std::uint32_t* status) {
  relaxed_mode_ = 1;
  *status = kStatusSuccess;
}

void CMessageExchangeStateMachine::DisableRelaxedMode(std::uint32_t* status) {
  relaxed_mode_ = 0;
  *status = kStatusSuccess;
}

bool CMessageExchangeStateMachine::IsRespondingAllowed() const {
  if (state_ == kQuery || state_ == kSend || state_ == kResponse) return true;
  return relaxed_mode_ && DoneOrIdleWithoutUnterminated();
}
