/*
 * Runs the engine side of one device: it owns a mutex, an event queue and one input and one output
 * message buffer, and it attaches itself to a physical interface. Application operations each run
 * inside a frame that takes the mutex, checks the interface, suspends the transport's events, does
 * the work, resumes and unlocks. Transport handlers feed the message-exchange state machine and
 * post entries to the queue. WaitForEvent takes those entries one at a time, hands the buffer
 * contents back and drops events the application has not enabled. active_input_, active_output_
 * and deferred_input_ record which buffer is currently with the transport, or held back, and flow
 * control suspends the transport while the queue is at least half full.
 */
#include "engine/CEngineDevice.h"

#include <new>

#include "engine/CPhysicalInterface.h"
#include "engine/DoVovuriStatus.h"

namespace {

using Mep = CMessageExchangeStateMachine;

// One threshold serves both to start and to end the flow-control hold. For example, a capacity of
// 64 holds at 32 queued entries and releases once the count drops to 31.
constexpr std::uint32_t kHalfFull = kEventQueueCapacity / 2;

}  // namespace

// Each failing step leaves its status in status_ and returns early. constructed_ is set only after
// the physical interface accepted the attach; the destructor frees whatever was allocated.
CEngineDevice::CEngineDevice(CPhysicalInterface* physical_interface) : status_(kStatusNotReported) {
  mutex_ = new (std::nothrow) COSMutex;
  if (mutex_ == nullptr) {
    status_ = kStatusOutOfMemory;
    return;
  }
  mutex_->Init();
  if (mutex_->IsFailed()) {
    status_ = kStatusOutOfMemory;
    return;
  }
  queue_ = new (std::nothrow) CEventQueue(kEventQueueCapacity);
  if (queue_ == nullptr) {
    status_ = kStatusOutOfMemory;
    return;
  }
  status_ = queue_->Status();
  // The queue's own status is kept when it reports failure.
  if (!queue_->IsOk()) return;
  input_ = new (std::nothrow) CMessageBuffer(CMessageBuffer::kInput);
  output_ = new (std::nothrow) CMessageBuffer(CMessageBuffer::kOutput);
  if (input_ == nullptr || output_ == nullptr || input_->IsFailed() || output_->IsFailed()) {
    status_ = kStatusOutOfMemory;
    return;
  }
  std::uint32_t status = kStatusNotReported;
  physical_interface->AttachEngineDevice(this, &status);
  if (status != kStatusSuccess) {
    status_ = status;
    return;
  }
  physical_interface_ = physical_interface;
  constructed_ = 1;
  status_ = kStatusSuccess;
}

// The mutex is only locked and destroyed when it was created and initialised; otherwise the
// members are freed without it.
CEngineDevice::~CEngineDevice() {
  const bool locked = mutex_ != nullptr && !mutex_->IsFailed();
  std::uint32_t status = kStatusNotReported;
  if (locked) mutex_->Lock(&status);
  if (physical_interface_ != nullptr) physical_interface_->DetachEngineDevice();
  physical_interface_ = nullptr;
  delete input_;
  delete output_;
  delete queue_;
  input_ = output_ = active_input_ = active_output_ = deferred_input_ = nullptr;
  queue_ = nullptr;
  if (locked) {
    mutex_->Unlock();
    mutex_->Destroy();
  }
  delete mutex_;
}

// ---------------------------------------------------------------------------------------------------
// The frame of an operation

bool CEngineDevice::SuspendTransport(std::uint32_t* status) {
  return suspension_.Suspend(physical_interface_, "CEngineDevice::SuspendTransport", status);
}

void CEngineDevice::ResumeTransport(std::uint32_t* status) {
  std::uint32_t resume_status = kStatusNotReported;
  suspension_.Resume(physical_interface_, "CEngineDevice::ResumeTransport", &resume_status);
  // The first failure wins: the resume status replaces only a success.
  if (*status == kStatusSuccess) *status = resume_status;
}

// On true, the mutex is held and the interface exists. On false, the mutex is never left held.
bool CEngineDevice::LockWithInterface(std::uint32_t* status) {
  std::uint32_t lock_status = kStatusNotReported;
  if (!mutex_->Lock(&lock_status)) {
    *status = kStatusNotReported;
    return false;
  }
  if (physical_interface_ == nullptr) {
    *status = kStatusNoPhysicalInterface;
    mutex_->Unlock();
    return false;
  }
  return true;
}

// On true, the caller holds the mutex and one transport suspension, and must finish with
// EndOperation. Every false path has already unlocked.
bool CEngineDevice::BeginOperation(std::uint32_t* status) {
  if (!LockWithInterface(status)) return false;
  if (!physical_interface_->IsEnabled()) {
    *status = kStatusInterfaceNotEnabled;
    mutex_->Unlock();
    return false;
  }
  if (!SuspendTransport(status)) {
    mutex_->Unlock();
    return false;
  }
  return true;
}

void CEngineDevice::EndOperation(std::uint32_t* status) {
  // The operation's suspension is always given back; flow control keeps its own (see ApplyFlowControl).
  ResumeTransport(status);
  mutex_->Unlock();
}

bool CEngineDevice::BeginAnyStateOperation(bool* suspended, std::uint32_t* status) {
  if (!LockWithInterface(status)) return false;
  *suspended = physical_interface_->IsEnabled();
  if (*suspended && !SuspendTransport(status)) {
    mutex_->Unlock();
    return false;
  }
  return true;
}

void CEngineDevice::EndAnyStateOperation(bool suspended, std::uint32_t* status) {
  if (suspended) ResumeTransport(status);
  mutex_->Unlock();
}

// ---------------------------------------------------------------------------------------------------
// Posting and flow control

void CEngineDevice::Post(std::uint32_t id, std::uint32_t code, std::uint32_t data, CMessageBuffer* object,
                         std::uint8_t acknowledge) {
  // The function and context come from the register as they are at posting time. The acknowledge
  // flag is 1 for the trigger-split input, interruption, response request and device clear
  // entries.
  const EventRegister& reg = registers_[id];
  const DoVovuriEventEntry entry{code, data, reg.function, reg.context, object, acknowledge};
  std::uint32_t status = kStatusNotReported;
  queue_->Post(entry, &status);  // a full queue drops the entry; nobody retries
}

void CEngineDevice::PostInputComplete(CMessageBuffer* message) {
  // A buffer with END gives kCodeInputEnd; otherwise it filled up and gives kCodeInputBufferFull.
  // data carries the byte count.
  Post(kEventInputComplete, message->End() ? kCodeInputEnd : kCodeInputBufferFull, message->Count(), message, 0);
}

void CEngineDevice::ApplyFlowControl() {
  // Holds at most one extra suspension, and only from the half-full mark upward. It is released in
  // WaitForEvent, Enable, Disable and on plug-in shutdown.
  if (flow_held_ != 0 || physical_interface_ == nullptr || queue_->Count() < kHalfFull) return;
  std::uint32_t status = kStatusNotReported;
  if (suspension_.Suspend(physical_interface_, "CEngineDevice::ApplyFlowControl", &status)) flow_held_ = 1;
}

void CEngineDevice::ReleaseFlowControl() {
  if (flow_held_ == 0 || physical_interface_ == nullptr) return;
  // The flag is cleared before resuming, so a failed resume still counts as released.
  flow_held_ = 0;
  std::uint32_t status = kStatusNotReported;
  suspension_.Resume(physical_interface_, "CEngineDevice::ReleaseFlowControl", &status);
}

// ---------------------------------------------------------------------------------------------------
// Helpers

bool CEngineDevice::InSendOrResponse() const {
  return machine_.GetState() == Mep::kSend || machine_.GetState() == Mep::kResponse;
}

bool CEngineDevice::RespondingAllowed() const { return machine_.IsRespondingAllowed(); }

std::uint32_t CEngineDevice::RefusalStatus(std::uint32_t otherwise) const {
  // A pending device clear takes precedence over the more specific refusal, so for example
  // QueueResponse reports device clear active instead of query not detected.
  return machine_.IsDeviceClearActive() ? kStatusDeviceClearActive : otherwise;
}

void CEngineDevice::AbortTransferOf(CMessageBuffer* message, std::uint32_t* status) {
  *status = kStatusSuccess;
  // Without an interface, or when the transport is working on another message, nothing is aborted
  // and the status is success. The buffer's kind picks receive or send.
  if (message == nullptr || physical_interface_ == nullptr || !physical_interface_->IsCurrentMessage(message)) return;
  if (message->Kind() == CMessageBuffer::kInput) {
    physical_interface_->AbortReceive(status);
  } else {
    physical_interface_->AbortSend(status);
  }
}

// Aborts the transfer and completes the buffer without posting any event, as Disable and
// ReportDeadlock need.
void CEngineDevice::DropActive(CMessageBuffer** active) {
  if (*active == nullptr) return;
  std::uint32_t status = kStatusNotReported;
  AbortTransferOf(*active, &status);
  (*active)->Complete();
  *active = nullptr;
}

// Unlike DropActive, this tells the application through a discarded response event carrying the
// byte count. The buffer itself is completed later when WaitForEvent takes the entry.
void CEngineDevice::DiscardOutput() {
  if (active_output_ == nullptr) return;
  std::uint32_t status = kStatusNotReported;
  AbortTransferOf(active_output_, &status);
  Post(kEventResponseComplete, kCodeResponseDiscarded, active_output_->Count(), active_output_, 0);
  active_output_ = nullptr;
}

// With no active buffer the caller's none status is reported; otherwise the abort status is.
void CEngineDevice::CancelActive(CMessageBuffer** active, std::uint32_t none, std::uint32_t* status) {
  if (*active == nullptr) {
    *status = none;
    return;
  }
  AbortTransferOf(*active, status);
  (*active)->Complete();
  *active = nullptr;
}

bool CEngineDevice::BindMessage(CMessageBuffer* message, void* data, std::uint32_t length, bool end,
                                std::uint32_t* status) {
  *status = kStatusNotReported;
  // Binding and attaching both have to succeed; the caller completes the buffer on a false return.
  message->Bind(data, length, end, status);
  if (*status != kStatusSuccess) return false;
  *status = kStatusNotReported;
  physical_interface_->AttachMessageBuffer(message, status);
  return *status == kStatusSuccess;
}

void CEngineDevice::SetTransportEvent(std::uint32_t id, bool enable, std::uint32_t* status) {
  *status = kStatusSuccess;
  CPhysicalInterface* pi = physical_interface_;
  // Only trigger, status byte request and remote/local have a transport side. Other ids succeed
  // without any call.
  if (id != kEventTrigger && id != kEventStatusByteRequest && id != kEventRemoteLocal) return;
  *status = kStatusNotReported;
  if (id == kEventTrigger) {
    enable ? pi->EnableTrigger(status) : pi->DisableTrigger(status);
  } else if (id == kEventStatusByteRequest) {
    enable ? pi->EnableStatusByteRequest(status) : pi->DisableStatusByteRequest(status);
  } else {
    enable ? pi->EnableRemoteLocal(status) : pi->DisableRemoteLocal(status);
  }
}

// ---------------------------------------------------------------------------------------------------
// Shared steps

void CEngineDevice::ArmReceive(std::uint32_t* status) {
  *status = kStatusSuccess;
  if (active_input_ == nullptr || physical_interface_ == nullptr) return;
  // SEND or RESPONSE, or in relaxed mode DONE or IDLE without unterminated.
  const bool responding_state = RespondingAllowed() && machine_.GetState() != Mep::kQuery;
  // After END or during a trigger, the next message may only be received while a response may be
  // sent.
  if ((machine_.IsEndReceived() || machine_.IsTriggerActive()) && !responding_state) return;
  // No receive while triggers are held back, after an unterminated query, during a device clear,
  // when the host last read, or when this buffer is already receiving.
  if (machine_.TriggersHeldBack() != 0 || machine_.IsUnterminated() || machine_.IsDeviceClearActive() ||
      last_direction_ != kHostDirectionWrite || physical_interface_->IsCurrentMessage(active_input_)) {
    return;
  }
  // In a responding state, the transport is first told that the input buffer is ready, and a
  // refusal stops the receive.
  if (responding_state) {
    std::uint32_t ready_status = kStatusNotReported;
    physical_interface_->InputBufferReady(&ready_status);
    if (ready_status != kStatusSuccess) {
      *status = ready_status;
      return;
    }
  }
  *status = kStatusNotReported;
  physical_interface_->StartReceive(active_input_, status);
}

void CEngineDevice::DeliverTrigger() {
  // Each active trigger is reported once.
  if (!machine_.IsTriggerActive() || machine_.IsTriggerReported()) return;
  // A message in progress is split at the trigger: its partial input, active or held back, goes
  // out with the trigger code and acknowledge 1, and its slot is emptied. With no message in
  // progress, a plain trigger event goes out instead.
  if (machine_.IsMessageActive()) {
    CMessageBuffer* message = active_input_ != nullptr ? active_input_ : deferred_input_;
    std::uint32_t status = kStatusNotReported;
    AbortTransferOf(message, &status);
    Post(kEventInputComplete, kCodeInputTrigger, message != nullptr ? message->Count() : 0, message, 1);
    if (message == active_input_) {
      active_input_ = nullptr;
    } else {
      deferred_input_ = nullptr;
    }
  } else {
    Post(kEventTrigger, kCodeTrigger, 0, nullptr, 0);
  }
  machine_.OnTriggerReported();
}

void CEngineDevice::ReportUnterminated() {
  // Each unterminated condition is reported once. The active input goes back with its partial
  // count, or with 0 and no buffer.
  if (!machine_.IsUnterminated() || machine_.IsUnterminatedReported()) return;
  CMessageBuffer* message = active_input_;
  std::uint32_t status = kStatusNotReported;
  AbortTransferOf(message, &status);
  Post(kEventInputComplete, kCodeInputUnterminated, message != nullptr ? message->Count() : 0, message, 0);
  active_input_ = nullptr;
  machine_.OnUnterminatedReported();
}

// The interrupted event goes out even when no response is queued, then with count 0 and no buffer.
void CEngineDevice::ReportInterruption() {
  CMessageBuffer* message = active_output_;
  std::uint32_t status = kStatusNotReported;
  AbortTransferOf(message, &status);
  Post(kEventResponseComplete, kCodeResponseInterrupted, message != nullptr ? message->Count() : 0, message, 1);
  active_output_ = nullptr;
  machine_.OnInterruptionReported();
}

// Tells the application once that the host asks for a response, when it enabled that event.
void CEngineDevice::ReportResponseRequest() {
  if (!machine_.IsResponseRequested() || registers_[kEventResponseRequested].enabled == 0) return;
  Post(kEventResponseRequested, kCodeResponseRequested, 0, nullptr, 1);
  machine_.OnResponseRequestReported();
}

void CEngineDevice::SendIfAllowed(std::uint32_t* status) {
  // Sends only when a response is queued, the host last read, responding is allowed, the state is
  // SEND or RESPONSE and the buffer is not already sending. Otherwise status is left untouched.
  if (active_output_ != nullptr && last_direction_ == kHostDirectionRead && RespondingAllowed() && InSendOrResponse() &&
      physical_interface_ != nullptr && !physical_interface_->IsCurrentMessage(active_output_)) {
    *status = kStatusNotReported;
    physical_interface_->BeginSend(active_output_, status);
  }
}

// The buffer stays active. Bytes already received count as message data for the state machine.
void CEngineDevice::TakeBackPartialInput() {
  if (active_input_ == nullptr) return;
  std::uint32_t status = kStatusNotReported;
  AbortTransferOf(active_input_, &status);
  if (active_input_->Count() != 0) machine_.OnMessageData();
}

// An interruption comes first. Without a trigger, the last host direction picks receive or send,
// else the response request. With a trigger, the trigger is delivered. An unterminated report and
// the flow-control check always follow.
void CEngineDevice::ServiceTransfers(std::uint32_t* status) {
  *status = kStatusSuccess;
  if (machine_.IsInterrupted()) {
    ReportInterruption();
  } else if (!machine_.IsTriggerActive()) {
    if (active_input_ != nullptr && last_direction_ == kHostDirectionWrite) {
      ArmReceive(status);
    } else if (active_output_ != nullptr && last_direction_ == kHostDirectionRead) {
      SendIfAllowed(status);
    } else {
      ReportResponseRequest();
    }
  } else {
    DeliverTrigger();
  }
  if (machine_.IsUnterminated()) ReportUnterminated();
  ApplyFlowControl();
}

// ---------------------------------------------------------------------------------------------------
// Handlers (transport threads)

void CEngineDevice::OnInputComplete(CMessageBuffer* message) {
  // While an earlier message still waits for processing, or a trigger is active, the finished
  // buffer is held back in deferred_input_. FinishProcessing posts it later.
  if (machine_.IsEndReceived() || machine_.IsTriggerActive()) {
    deferred_input_ = message;
  } else {
    PostInputComplete(message);
  }
  // End is read before the state machine is updated.
  const bool end = message->End();
  machine_.OnMessageData();
  if (end) machine_.OnEndReceived();
  active_input_ = nullptr;
  ApplyFlowControl();
}

void CEngineDevice::OnOutputComplete(CMessageBuffer* message) {
  // The response counts as sent only when the whole buffer went out with END; for example, length
  // 10, count 10 and END qualifies, while count 4 does not. A sent event with the count is posted
  // in every case.
  if (message->Count() >= message->Length() && message->End()) machine_.OnResponseSent();
  Post(kEventResponseComplete, kCodeResponseSent, message->Count(), message, 0);
  active_output_ = nullptr;
  ApplyFlowControl();
}

void CEngineDevice::OnStatusByteNeeded() {
  if (registers_[kEventStatusByteRequest].enabled == 0) return;
  Post(kEventStatusByteRequest, kCodeStatusByteRequest, 0, nullptr, 0);
  ApplyFlowControl();
}

void CEngineDevice::OnRemoteLocalChange(std::uint32_t state) {
  // States outside LOCS..RWLS are ignored. State kRemoteLocalLocs becomes code base + Locs - 1,
  // which matches the row in the reason map.
  if (registers_[kEventRemoteLocal].enabled == 0 || state < kRemoteLocalLocs || state > kRemoteLocalRwls) return;
  Post(kEventRemoteLocal, kCodeRemoteLocalBase + state - 1, 0, nullptr, 0);
  ApplyFlowControl();
}

void CEngineDevice::OnException(std::uint32_t code) { HandleException(code); }

// A removed device is only detached and forgotten, with no further calls to it. Any other
// exception aborts both transfers and disables the interface. Both active buffers are cancelled
// either way.
void CEngineDevice::HandleException(std::uint32_t code) {
  CPhysicalInterface* physical_interface = physical_interface_;
  std::uint32_t status = kStatusNotReported;
  if (code == kExceptionDeviceRemoved) {
    // The hardware is gone: no further call to the interface.
    if (physical_interface != nullptr) physical_interface->DetachEngineDevice();
    physical_interface_ = nullptr;
    flow_held_ = 0;
    suspension_.Forget();
  } else if (physical_interface != nullptr) {
    AbortTransferOf(active_input_, &status);
    AbortTransferOf(active_output_, &status);
    physical_interface->Disable(&status);
  }
  if (active_input_ != nullptr) active_input_->Cancel();
  if (active_output_ != nullptr) active_output_->Cancel();
  active_input_ = nullptr;
  active_output_ = nullptr;
  // Plug-in shutdown also drops the held-back input and deletes both buffers.
  if (code == kExceptionPluginShutDown) {
    // The plug-in takes the interface with it, and the message buffers go: no queued event may keep
    // pointing at them. A flow-control hold is given back before the interface is forgotten.
    ReleaseFlowControl();
    if (physical_interface_ != nullptr) physical_interface_->DetachEngineDevice();
    physical_interface_ = nullptr;
    if (deferred_input_ != nullptr) deferred_input_->Cancel();
    deferred_input_ = nullptr;
    // Queued entries must stop referring to the buffers before they are deleted.
    queue_->ForgetBuffer(input_);
    queue_->ForgetBuffer(output_);
    delete input_;
    delete output_;
    input_ = nullptr;
    output_ = nullptr;
  }
  // The exception event is posted after all the cleanup, and only when the application enabled it.
  if (registers_[kEventException].enabled != 0) Post(kEventException, code, 0, nullptr, 0);
}

void CEngineDevice::OnArmReceiveRequest() {
  // A host write abandons any send in progress and re-arms receive.
  last_direction_ = kHostDirectionWrite;
  std::uint32_t status = kStatusNotReported;
  AbortTransferOf(active_output_, &status);
  if (active_input_ != nullptr) ArmReceive(&status);
}

void CEngineDevice::OnBeginReceive() {
  // New host data marks a message, and the state machine may then report an interrupted response.
  machine_.OnMessageData();
  if (machine_.IsInterrupted()) ReportInterruption();
  ApplyFlowControl();
}

void CEngineDevice::OnArmSendRequest() {
  // Partial input is taken back before the read request is reported. After that comes either the
  // interruption, the response request when nothing is queued, or the send.
  last_direction_ = kHostDirectionRead;
  TakeBackPartialInput();
  machine_.OnReadRequest();
  std::uint32_t status = kStatusNotReported;
  if (machine_.IsInterrupted()) {
    ReportInterruption();
  } else if (active_output_ == nullptr) {
    ReportResponseRequest();
  } else {
    SendIfAllowed(&status);
  }
  if (machine_.IsUnterminated()) ReportUnterminated();
  ApplyFlowControl();
}

void CEngineDevice::OnTrigger() {
  // The trigger is delivered now only when no triggers are held back.
  TakeBackPartialInput();
  machine_.OnTrigger();
  if (machine_.IsInterrupted()) {
    ReportInterruption();
  } else if (machine_.TriggersHeldBack() == 0) {
    DeliverTrigger();
  }
  ApplyFlowControl();
}

void CEngineDevice::EmptyInput() {
  std::uint32_t status = kStatusNotReported;
  // A held-back buffer is moved back into the active slot, so it is the one that gets emptied and
  // re-posted.
  if (active_input_ == nullptr && deferred_input_ != nullptr) {
    active_input_ = deferred_input_;
    deferred_input_ = nullptr;
  }
  if (active_input_ != nullptr) {
    // The buffer stays posted, emptied: binding it again drops the bytes received and the END flag.
    AbortTransferOf(active_input_, &status);
    active_input_->Bind(active_input_->ApplicationBuffer(), active_input_->Length(), false, &status);
    physical_interface_->AttachMessageBuffer(active_input_, &status);
  }
}

// The machine is reset, input emptied and output discarded. If the application enabled the device
// clear event, completion waits for AcknowledgeEvent; otherwise it is finished here.
void CEngineDevice::OnDeviceClear() {
  std::uint32_t status = kStatusNotReported;
  machine_.ResetForDeviceClear();
  EmptyInput();
  DiscardOutput();
  if (registers_[kEventDeviceClear].enabled != 0) {
    Post(kEventDeviceClear, kCodeDeviceClear, 0, nullptr, 1);
  } else {
    physical_interface_->DeviceClearDone(&status);
    machine_.OnDeviceClearDone();
    ServiceTransfers(&status);
  }
  ApplyFlowControl();
}

void CEngineDevice::OnDiscardInput() {
  // Only the unfinished message goes: a response, a message the application works on, the status and
  // everything the application keeps stay (a device clear is what resets those). The application drops
  // the start of the message it may keep (buffers it got full, a trigger's split) when the notice comes,
  // before any later input.
  EmptyInput();
  // The discarded notice has no buffer and is posted only when input events are enabled.
  machine_.OnInputDiscarded();
  if (registers_[kEventInputComplete].enabled != 0) Post(kEventInputComplete, kCodeInputDiscarded, 0, nullptr, 0);
  ApplyFlowControl();
}

// ---------------------------------------------------------------------------------------------------
// Operations

void CEngineDevice::Enable(const void* settings, std::uint32_t* status) {
  // Enable uses LockWithInterface instead of BeginOperation, because the interface is not enabled
  // yet and cannot be suspended.
  if (!LockWithInterface(status)) return;
  if (physical_interface_->IsEnabled()) {
    *status = kStatusInterfaceAlreadyEnabled;
  } else {
    machine_.Reset();
    last_direction_ = kHostDirectionNone;
    // A flow-control hold left from before a transport failure disabled the interface is given back
    // (a disabled transport counts it as well), so that the engine starts from depth 0.
    ReleaseFlowControl();
    *status = kStatusNotReported;
    physical_interface_->Enable(settings, status);
    // The buffers are created only after the transport enabled successfully, output only after
    // input.
    if (*status == kStatusSuccess) physical_interface_->CreateMessageBuffer(input_, status);
    if (*status == kStatusSuccess) physical_interface_->CreateMessageBuffer(output_, status);
    // A transport comes out of Enable with its events suspended once; this hands them out.
    if (physical_interface_->IsEnabled()) {
      suspension_.AdoptEnableSuspension("CEngineDevice::Enable");
      ResumeTransport(status);
    }
  }
  mutex_->Unlock();
}

void CEngineDevice::Disable(std::uint32_t* status) {
  if (!BeginOperation(status)) {
    // Having no interface counts as already disabled.
    if (*status == kStatusNoPhysicalInterface) *status = kStatusSuccess;
    return;
  }
  // The buffers are taken back without events, including input held back.
  DropActive(&active_input_);
  if (deferred_input_ != nullptr) {
    deferred_input_->Complete();
    deferred_input_ = nullptr;
  }
  DropActive(&active_output_);
  *status = kStatusNotReported;
  physical_interface_->Disable(status);
  std::uint32_t step = kStatusNotReported;
  // Relaxed mode is switched off, and that step's status is not reported.
  if (machine_.IsRelaxedMode()) machine_.DisableRelaxedMode(&step);
  // Nothing is delivered by a disabled transport: the flow-control hold and this operation's
  // suspension are both given back, so the next Enable starts from depth 0.
  ReleaseFlowControl();
  suspension_.ExpectHeld(1, "CEngineDevice::Disable");
  ResumeTransport(status);
  mutex_->Unlock();
}

void CEngineDevice::EnableEvent(std::uint32_t id, DoVovuriEventFunction function, void* context,
                                std::uint32_t* status) {
  bool suspended = false;
  if (!BeginAnyStateOperation(&suspended, status)) return;
  // An event that is already enabled is refused, and the transport is not asked again.
  if (registers_[id].enabled != 0) {
    *status = kStatusEventAlreadyEnabled;
  } else {
    // The remote/local register is filled before the transport is asked: the transport reports a
    // current remote state from inside its enable, and that report must not be dropped.
    if (id == kEventRemoteLocal) registers_[id] = EventRegister{1, function, context};
    SetTransportEvent(id, true, status);
    // On failure the register is reset, which also clears the one filled early for remote/local.
    registers_[id] = *status == kStatusSuccess ? EventRegister{1, function, context} : EventRegister{};
  }
  EndAnyStateOperation(suspended, status);
}

void CEngineDevice::DisableEvent(std::uint32_t id, std::uint32_t* status) {
  bool suspended = false;
  if (!BeginAnyStateOperation(&suspended, status)) return;
  *status = kStatusSuccess;
  // An event that is not enabled counts as success. The register is cleared only after the
  // transport agrees.
  if (registers_[id].enabled != 0) {
    SetTransportEvent(id, false, status);
    if (*status == kStatusSuccess) registers_[id] = EventRegister{0, nullptr, nullptr};
  }
  EndAnyStateOperation(suspended, status);
}

// The loop runs until one entry is delivered or waiting fails. An entry that is filtered out, or a
// failed Get, goes back to waiting.
void CEngineDevice::WaitForEvent(bool wait_forever, DoVovuriEventEntry* entry, std::uint32_t* status) {
  for (;;) {
    queue_->Wait(wait_forever, status);
    if (*status != kStatusSuccess) return;
    std::uint32_t lock_status = kStatusNotReported;
    if (!mutex_->Lock(&lock_status)) {
      *status = kStatusNotReported;
      return;
    }
    CPhysicalInterface* physical_interface = physical_interface_;
    const bool suspended = physical_interface != nullptr && physical_interface->IsEnabled();
    if (suspended && !SuspendTransport(status)) {
      mutex_->Unlock();
      return;
    }
    std::uint32_t get_status = kStatusNotReported;
    queue_->Get(entry, &get_status);
    bool delivered = false;
    if (get_status == kStatusSuccess) {
      // The buffer is completed and the entry then carries the application's pointer.
      if (entry->buffer != nullptr) {
        // The message's bytes reach the application buffer now, also when the event is not delivered.
        CMessageBuffer* message = static_cast<CMessageBuffer*>(entry->buffer);
        void* application = message->ApplicationBuffer();
        message->Complete();
        entry->buffer = application;
      }
      const std::uint32_t code = entry->code;
      // Input codes, up to kCodeInputDiscarded, and response codes are dropped when their register
      // is disabled. For example, kCodeResponseSent with response events off leads to another
      // wait.
      delivered = !((code <= kCodeInputDiscarded && registers_[kEventInputComplete].enabled == 0) ||
                    (code >= kCodeResponseSent && code <= kCodeResponseDiscarded &&
                     registers_[kEventResponseComplete].enabled == 0));
    }
    // This is where the flow-control hold ends, once the queue has drained below half.
    if (queue_->Count() < kHalfFull) ReleaseFlowControl();
    *status = kStatusSuccess;
    if (suspended) ResumeTransport(status);
    mutex_->Unlock();
    if (delivered) return;
  }
}

void CEngineDevice::AbortEventWait(std::uint32_t* status) {
  std::uint32_t lock_status = kStatusNotReported;
  if (!mutex_->Lock(&lock_status)) {
    *status = kStatusNotReported;
    return;
  }
  // Only the lock is needed; the transport is not suspended.
  queue_->Abort(status);
  mutex_->Unlock();
}

void CEngineDevice::AcknowledgeEvent(std::uint32_t code, std::uint32_t* status) {
  if (!BeginOperation(status)) return;
  *status = kStatusSuccess;
  // Only these three codes change state. Every acknowledgement then services the transfers, and
  // the first failure is reported.
  if (code == kCodeResponseRequested) {
    machine_.OnResponseRequestAcknowledged();
  } else if (code == kCodeInputTrigger) {
    machine_.OnTriggerDone();
  } else if (code == kCodeDeviceClear) {
    *status = kStatusNotReported;
    physical_interface_->DeviceClearDone(status);
    machine_.OnDeviceClearDone();
  }
  std::uint32_t service_status = kStatusNotReported;
  ServiceTransfers(&service_status);
  if (*status == kStatusSuccess) *status = service_status;
  EndOperation(status);
}

void CEngineDevice::PostInputBuffer(void* data, std::uint32_t capacity, std::uint32_t* status) {
  if (!BeginOperation(status)) return;
  // A bound buffer is refused, so only one input buffer is posted at a time.
  if (input_->IsBound()) {
    *status = kStatusInputBufferPosted;
  } else {
    if (BindMessage(input_, data, capacity, false, status)) {
      active_input_ = input_;
      ArmReceive(status);
    }
    // On any failure, including arming the receive, the buffer is given back and the slot emptied.
    if (*status != kStatusSuccess) {
      input_->Complete();
      active_input_ = nullptr;
    }
  }
  EndOperation(status);
}

void CEngineDevice::CancelInputBuffer(std::uint32_t* status) {
  if (!BeginOperation(status)) return;
  CancelActive(&active_input_, kStatusNoInputBuffer, status);
  EndOperation(status);
}

void CEngineDevice::QueueResponse(const void* data, std::uint32_t count, bool end, std::uint32_t* status) {
  if (!BeginOperation(status)) return;
  // The refusals are checked in order: deadlock first, then a pending device clear, then no query
  // detected.
  if (!RespondingAllowed()) {
    if (machine_.GetState() == Mep::kDeadlock) {
      *status = kStatusDeadlocked;
    } else {
      *status = RefusalStatus(kStatusQueryNotDetected);
    }
  } else if (output_->IsBound()) {
    *status = kStatusResponseQueued;
  } else {
    if (BindMessage(output_, const_cast<void*>(data), count, end, status)) {
      active_output_ = output_;
      // The machine learns of the response before any send is tried.
      machine_.OnResponseQueued();
      SendIfAllowed(status);
    }
    if (*status != kStatusSuccess) {
      output_->Complete();
      active_output_ = nullptr;
    }
  }
  EndOperation(status);
}

void CEngineDevice::CancelResponse(std::uint32_t* status) {
  if (!BeginOperation(status)) return;
  CancelActive(&active_output_, kStatusNoResponseQueued, status);
  EndOperation(status);
}

void CEngineDevice::QueryDetected(std::uint32_t* status) {
  if (!BeginOperation(status)) return;
  // The machine is told first; the checks read the state it leaves.
  machine_.OnQueryDetected();
  if (!machine_.IsMessageActive() && !machine_.IsTriggerActive()) {
    *status = RefusalStatus(kStatusNewMessageNotReceived);
  } else if (machine_.GetState() == Mep::kDeadlock) {
    *status = kStatusDeadlocked;
  } else {
    ReportResponseRequest();
    ServiceTransfers(status);
  }
  EndOperation(status);
}

void CEngineDevice::FinishProcessing(std::uint32_t* status) {
  // The order is interruption first, then the held-back input is posted, then transfers are
  // serviced.
  if (machine_.IsInterrupted()) ReportInterruption();
  if (deferred_input_ != nullptr) {
    CMessageBuffer* message = deferred_input_;
    deferred_input_ = nullptr;
    PostInputComplete(message);
  }
  ServiceTransfers(status);
}

void CEngineDevice::MessageProcessed(std::uint32_t* status) {
  if (!BeginOperation(status)) return;
  // Accepted after END, or when a trigger is active with no message in progress.
  if (!machine_.IsEndReceived() && !(machine_.IsTriggerActive() && !machine_.IsMessageActive())) {
    *status = RefusalStatus(kStatusEndNotReceived);
  } else {
    machine_.OnMessageProcessed();
    FinishProcessing(status);
  }
  EndOperation(status);
}

void CEngineDevice::EndProcessed(std::uint32_t* status) {
  if (!BeginOperation(status)) return;
  if (!machine_.IsEndReceived()) {
    *status = RefusalStatus(kStatusEndNotReceived);
  } else {
    machine_.OnEndProcessed();
    FinishProcessing(status);
  }
  EndOperation(status);
}

void CEngineDevice::ReportDeadlock(std::uint32_t* status) {
  if (!BeginOperation(status)) return;
  // The machine decides. Only an actual deadlock drops the queued response, without an event, and
  // reports success.
  machine_.OnDeadlockRequest();
  if (machine_.GetState() == Mep::kDeadlock) {
    DropActive(&active_output_);
    *status = kStatusSuccess;
  } else if (!machine_.IsMessageActive() && !machine_.IsTriggerActive()) {
    *status = RefusalStatus(kStatusNewMessageNotReceived);
  } else if (RespondingAllowed()) {
    *status = kStatusMessageRequested;
  } else {
    *status = kStatusQueryNotDetected;
  }
  EndOperation(status);
}

void CEngineDevice::AcknowledgeUnterminated(std::uint32_t* status) {
  if (!BeginOperation(status)) return;
  if (!machine_.IsUnterminated()) {
    *status = RefusalStatus(kStatusNotUnterminated);
  } else {
    // The queued response goes back as discarded before the machine leaves the unterminated state.
    DiscardOutput();
    machine_.OnUnterminatedAcknowledged();
    ServiceTransfers(status);
  }
  EndOperation(status);
}

void CEngineDevice::SetStatusByte(std::uint8_t byte, std::uint32_t* status) {
  if (!BeginOperation(status)) return;
  *status = kStatusSuccess;
  physical_interface_->SetStatusByte(byte, status);
  // Flow control is checked after the transport call.
  ApplyFlowControl();
  EndOperation(status);
}

void CEngineDevice::RequestService(std::uint32_t* status) {
  if (!BeginOperation(status)) return;
  *status = kStatusSuccess;
  physical_interface_->RequestService(status);
  EndOperation(status);
}

void CEngineDevice::WithdrawServiceRequest(std::uint32_t* status) {
  if (!BeginOperation(status)) return;
  *status = kStatusSuccess;
  physical_interface_->CancelServiceRequest(status);
  EndOperation(status);
}

void CEngineDevice::ReturnToLocal(std::uint32_t* status) {
  if (!BeginOperation(status)) return;
  *status = kStatusNotReported;
  physical_interface_->ReturnToLocal(status);
  EndOperation(status);
}

void CEngineDevice::EnableRelaxedMode(std::uint32_t* status) { SetRelaxedMode(true, status); }

void CEngineDevice::DisableRelaxedMode(std::uint32_t* status) { SetRelaxedMode(false, status); }

void CEngineDevice::SetRelaxedMode(bool on, std::uint32_t* status) {
  bool suspended = false;
  if (!BeginAnyStateOperation(&suspended, status)) return;
  // Asking for the mode already in force is refused, with a separate status for each direction.
  if (machine_.IsRelaxedMode() == on) {
    *status = on ? kStatusRelaxedAlreadyEnabled : kStatusRelaxedAlreadyDisabled;
  } else {
    *status = kStatusNotReported;
    on ? machine_.EnableRelaxedMode(status) : machine_.DisableRelaxedMode(status);
  }
  EndAnyStateOperation(suspended, status);
}

void CEngineDevice::ExceptionOutsideEvents(std::uint32_t code) {
  std::uint32_t lock_status = kStatusNotReported;
  // Without the mutex or an interface, the exception is not handled here.
  if (!mutex_->Lock(&lock_status)) return;
  CPhysicalInterface* physical_interface = physical_interface_;
  if (physical_interface == nullptr) {
    mutex_->Unlock();
    return;
  }
  std::uint32_t status = kStatusNotReported;
  // The engine suspends the transport itself, and HandleException may replace or forget the
  // interface while that suspension is held.
  const bool suspended = suspension_.Suspend(physical_interface, "CEngineDevice::ExceptionOutsideEvents", &status);
  HandleException(code);
  // The normal resume is used only when the interface is still the one that was suspended.
  if (suspended && physical_interface_ == physical_interface) {
    ResumeTransport(&status);
  } else if (suspended) {
    // Given back on the interface that was suspended, also when the engine has just forgotten it
    // (and with it what the engine held there).
    suspension_.Forget();
    status = kStatusNotReported;
    physical_interface->ResumeEvents(&status);
  }
  mutex_->Unlock();
}
