/*
 * Builds, runs and tears down one VXI-11 connection. The constructor creates the mutex, the abort
 * channel, the interrupt channel and the core channel in that order, then starts the thread; any
 * early return leaves failed_ set. Run registers with the manager and serves the core channel
 * until it ends. It then drops the connection's links, detaches the three channels under the
 * mutex, deletes them and marks itself finished for the listener to reap. SendSrq and Stop take
 * the same mutex, so they use a channel only while Run has not yet detached it.
 */
#include "vxi11/CInstrumentServer.h"

#include <chrono>
#include <new>

#include "platform/board_state.h"
#include "vxi11/CInstrumentServerManager.h"
#include "vxi11/CVxi11AbortChannel.h"
#include "vxi11/CVxi11CoreChannel.h"
#include "vxi11/CVxi11InterruptChannel.h"
#include "vxi11/Vxi11LinkOperations.h"
#include "vxi11/Vxi11Status.h"

// Uses the steady clock so wall-clock changes cannot reorder quiet times; its epoch is arbitrary,
// so only comparisons and differences of these values mean anything.
std::int64_t Vxi11SteadyMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

CInstrumentServer::CInstrumentServer(const COSSocket& connection, CInstrumentServerManager* manager,
                                     const CVxi11LinkOperations* operations, std::uint32_t send_timeout_ms,
                                     std::uint32_t idle_timeout_ms)
    : manager_(manager), operations_(operations), pending_connection_(connection) {
  // Acceptance starts the quiet time, so a connection that never sends a call still competes by
  // age when the listener frees a place.
  quiet_since_us_.store(Vxi11SteadyMicroseconds());
  mutex_ = new (std::nothrow) COSMutex;
  if (mutex_ == nullptr) return;
  mutex_->Init();
  if (mutex_->IsFailed()) return;
  // The abort channel listens on the address the client reached us at.
  abort_ = new (std::nothrow) CVxi11AbortChannel(this, connection.local_address, send_timeout_ms);
  if (abort_ == nullptr || abort_->IsFailed()) return;
  interrupt_ = new (std::nothrow) CVxi11InterruptChannel;
  if (interrupt_ == nullptr || interrupt_->IsFailed()) return;
  core_ = new (std::nothrow) CVxi11CoreChannel(connection, this, operations, send_timeout_ms, idle_timeout_ms);
  if (core_ == nullptr) return;
  // Every return before this point leaves the accepted socket here for the destructor to close.
  pending_connection_ = COSSocket{};  // the core channel owns the connection now
  if (core_->IsFailed()) return;
  // Read now: once started, the thread may end the connection and delete its channels at any time.
  const std::uint16_t abort_port = abort_->GetPort();
  std::uint32_t status = 0;
  Start(15, &status);
  if (status != 0) return;
  // failed_ clears only once the thread runs, so a connection that failed at any earlier step
  // reads IsFailed and the listener deletes it.
  failed_ = 0;
  platform::board::AnnounceListening("vxi11 abort channel", connection.local_address, abort_port);
}

void CInstrumentServer::CallEnds() {
  // The quiet time is stamped before in_call_ clears, so a listener that sees the call over also
  // sees its new quiet time; zero marks no call arriving.
  quiet_since_us_.store(Vxi11SteadyMicroseconds());
  in_call_.store(false);
  arriving_since_us_.store(0);
}

CInstrumentServer::~CInstrumentServer() {
  // When Run has finished it has already deleted the channels and nulled these pointers, so these
  // deletes act only on channels left by a constructor that stopped part way.
  Join();
  delete core_;
  delete interrupt_;
  delete abort_;
  pending_connection_.Close();
  if (mutex_ != nullptr) {
    if (!mutex_->IsFailed()) mutex_->Destroy();
    delete mutex_;
  }
}

void CInstrumentServer::Run() {
  std::uint32_t status = 0;
  manager_->AddServer(this, &status);
  if (status != 0) {
    // Without a place in the manager's list the connection is never served; its channels stay
    // until the destructor.
    SetState(kStateCannotRun);
    SignalStarted();
    return;
  }
  SetState(kStateRunning);
  SignalStarted();
  core_->Serve();
  // Links are dropped while the channels still exist.
  operations_->drop_connection_links(this);
  // The pointers are nulled under the mutex that SendSrq and Stop hold while using them, so they
  // either finish with a channel before it is deleted or see null; the deletes run after
  // unlocking.
  mutex_->Lock(&status);
  CVxi11CoreChannel* core = core_;
  CVxi11InterruptChannel* interrupt = interrupt_;
  CVxi11AbortChannel* abort_channel = abort_;
  core_ = nullptr;
  interrupt_ = nullptr;
  abort_ = nullptr;
  mutex_->Unlock();
  delete core;
  delete interrupt;
  delete abort_channel;
  // Marking finished comes last, after every channel is gone; from then on Reap may stop and
  // delete this object.
  manager_->MarkServerFinished(this, &status);
}

void CInstrumentServer::Stop() {
  if (mutex_ != nullptr && !mutex_->IsFailed()) {
    std::uint32_t status = 0;
    mutex_->Lock(&status);
    // core_ is read under the mutex because Run may be nulling it; MarkClosing ends Serve, and
    // Join then waits for the rest of Run.
    if (core_ != nullptr) core_->MarkClosing();
    mutex_->Unlock();
  }
  Join();
}

std::uint16_t CInstrumentServer::GetAbortPort() { return abort_ != nullptr ? abort_->GetPort() : 0; }

void CInstrumentServer::CreateInterruptChannel(std::uint32_t host_address, std::uint16_t host_port, std::int32_t family,
                                               std::uint32_t* status) {
  interrupt_->Create(host_address, host_port, family, status);
}

void CInstrumentServer::DestroyInterruptChannel(std::uint32_t* status) { interrupt_->Destroy(status); }

void CInstrumentServer::SendSrq(std::uint32_t handle_length, const std::uint8_t* handle, std::uint32_t* status) {
  std::uint32_t lock_status = 0;
  mutex_->Lock(&lock_status);
  if (interrupt_ == nullptr) {
    *status = kVxi11StatusChannelNotEstablished;
  } else {
    interrupt_->SendSrq(handle_length, handle, status);
  }
  mutex_->Unlock();
}

void CInstrumentServer::SendReadStbReply(std::uint32_t xid, std::uint8_t status_byte, std::uint32_t internal_status,
                                         std::uint32_t* status) {
  if (core_ == nullptr) {
    *status = kVxi11StatusChannelNotEstablished;
    return;
  }
  core_->KeepReadStbReply(xid, status_byte, internal_status);
  *status = 0;
}

// A connection whose core channel Run has already deleted counts as gone.
bool CInstrumentServer::IsGone() { return core_ == nullptr || core_->PeerClosed(); }
