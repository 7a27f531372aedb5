/*
 * Serves the VXI-11 core calls of one accepted TCP connection. The constructor fills a table of
 * handlers indexed by procedure number, allocates the receive, transmit and read-ahead buffers and
 * sets the socket's options. Serve then repeats a cycle: AwaitCall waits for a call's first bytes,
 * Vxi11ReadRecord reads the whole record, and Dispatch checks the header and runs the handler
 * between the server's CallBegins and CallEnds. Each handler decodes its fixed argument words,
 * calls a link operation or the server, and answers through SendResult or SendRecord. A reply that
 * fails to go out sets broken_, which silences later sends and ends Serve's loop.
 */
#include "vxi11/CVxi11CoreChannel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "vxi11/CInstrumentServer.h"
#include "vxi11/Vxi11LinkOperations.h"
#include "vxi11/Vxi11Status.h"

namespace {

// Reply record for device_read: the 4-byte mark, a 24-byte accepted header and three result words
// (error, reason, data length), then up to kMaxData bytes, so data starts at offset 40 and the
// whole is 4136 bytes.
constexpr std::uint32_t kTransmitSize = 4 + 24 + 12 + CVxi11CoreChannel::kMaxData;
// Bits of the flags argument word; reasons are bits of device_read's reason word.
constexpr std::uint32_t kFlagWaitLock = 1u << 0;
constexpr std::uint32_t kFlagEnd = 1u << 3;
constexpr std::uint32_t kFlagTermCharSet = 1u << 7;
constexpr std::uint32_t kReasonReqCnt = 1u << 0;
// Longer names are cut to this many bytes; the name buffer holds one more for the terminator.
constexpr std::uint32_t kMaxDeviceName = 199;
// Error codes placed straight into result words, without going through Vxi11ErrorFromStatus.
constexpr std::uint32_t kErrorParameter = 5;
constexpr std::uint32_t kErrorNotSupported = 8;
// The longest single wait for a call of a connection without a link (a longer idle time is waited for
// in several).
constexpr std::int64_t kMaxPollMs = 60000;

// The fixed argument words of the core procedures, in their order on the wire.
struct CreateLinkArgs {
  std::uint32_t client_id;
  std::uint32_t lock_device;
  std::uint32_t lock_timeout;
  std::uint32_t name_length;  // the name's bytes follow
};
struct DeviceWriteArgs {
  std::uint32_t lid;
  std::uint32_t io_timeout;
  std::uint32_t lock_timeout;
  std::uint32_t flags;
  std::uint32_t data_length;  // the data bytes follow
};
struct DeviceReadArgs {
  std::uint32_t lid;
  std::uint32_t request_size;
  std::uint32_t io_timeout;
  std::uint32_t lock_timeout;
  std::uint32_t flags;
  std::uint32_t term_char;
};
// device_readstb, device_trigger, device_clear, device_remote, device_local.
struct DeviceGenericArgs {
  std::uint32_t lid;
  std::uint32_t flags;
  std::uint32_t lock_timeout;
  std::uint32_t io_timeout;
};
struct DeviceLockArgs {
  std::uint32_t lid;
  std::uint32_t flags;
  std::uint32_t lock_timeout;
};
// device_unlock, destroy_link.
struct LinkArgs {
  std::uint32_t lid;
};
struct EnableSrqArgs {
  std::uint32_t lid;
  std::uint32_t enable;
  std::uint32_t handle_length;  // the handle's bytes follow
};
struct CreateIntrChanArgs {
  std::uint32_t host_address;
  std::uint32_t host_port;
  std::uint32_t program;
  std::uint32_t version;
  std::uint32_t family;
};

// Bit 0 of flags becomes the wait-for-lock choice; both time-outs pass through unchanged.
Vxi11LinkCall GenericCall(const DeviceGenericArgs& args) {
  return {args.lid, (args.flags & kFlagWaitLock) != 0, args.lock_timeout, args.io_timeout};
}

// Indexes into table_, so each must stay below kProcedureCount (27).
enum Procedure : std::uint32_t {
  kCreateLink = 10,
  kDeviceWrite = 11,
  kDeviceRead = 12,
  kDeviceReadStb = 13,
  kDeviceTrigger = 14,
  kDeviceClear = 15,
  kDeviceRemote = 16,
  kDeviceLocal = 17,
  kDeviceLock = 18,
  kDeviceUnlock = 19,
  kDeviceEnableSrq = 20,
  kDeviceDocmd = 22,
  kDestroyLink = 23,
  kCreateIntrChan = 25,
  kDestroyIntrChan = 26,
};

}  // namespace

CVxi11CoreChannel::CVxi11CoreChannel(const COSSocket& connection, CInstrumentServer* server,
                                     const CVxi11LinkOperations* ops, std::uint32_t send_timeout_ms,
                                     std::uint32_t idle_timeout_ms)
    : send_timeout_ms_(send_timeout_ms),
      idle_timeout_ms_(idle_timeout_ms),
      server_(server),
      ops_(ops),
      socket_(connection) {
  // Every slot starts as ProcUnavailable, so the numbers not assigned below (0 to 9, 21, 24)
  // answer PROC_UNAVAIL.
  for (auto& entry : table_) entry = &CVxi11CoreChannel::ProcUnavailable;
  table_[kCreateLink] = &CVxi11CoreChannel::CreateLink;
  table_[kDeviceWrite] = &CVxi11CoreChannel::DeviceWrite;
  table_[kDeviceRead] = &CVxi11CoreChannel::DeviceRead;
  table_[kDeviceReadStb] = &CVxi11CoreChannel::DeviceReadStb;
  table_[kDeviceTrigger] = &CVxi11CoreChannel::DeviceGeneric;
  table_[kDeviceClear] = &CVxi11CoreChannel::DeviceGeneric;
  table_[kDeviceRemote] = &CVxi11CoreChannel::DeviceGeneric;
  table_[kDeviceLocal] = &CVxi11CoreChannel::DeviceGeneric;
  table_[kDeviceLock] = &CVxi11CoreChannel::DeviceLock;
  table_[kDeviceUnlock] = &CVxi11CoreChannel::DeviceUnlock;
  table_[kDeviceEnableSrq] = &CVxi11CoreChannel::EnableSrq;
  table_[kDeviceDocmd] = &CVxi11CoreChannel::DeviceDocmd;
  table_[kDestroyLink] = &CVxi11CoreChannel::DestroyLink;
  table_[kCreateIntrChan] = &CVxi11CoreChannel::CreateIntrChan;
  table_[kDestroyIntrChan] = &CVxi11CoreChannel::DestroyIntrChan;
  // nothrow turns a failed allocation into null, caught by the check below instead of an
  // exception.
  receive_ = new (std::nothrow) std::uint8_t[kReceiveCapacity];
  transmit_ = new (std::nothrow) std::uint8_t[kTransmitSize];
  read_ahead_ = new (std::nothrow) Vxi11ReadAhead;
  // failed_ starts at 1 and is cleared only here, so Serve refuses to run unless all three buffers
  // and ops_ exist.
  if (receive_ != nullptr && transmit_ != nullptr && read_ahead_ != nullptr && ops_ != nullptr) failed_ = 0;
  // setsockopt results are not checked: a failed option leaves the connection served without it.
  if (socket_.fd != -1) {
    // Replies go out at once: a client waits for each before it sends the next call.
    const int on = 1;
    setsockopt(socket_.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A client that vanishes without closing (no keep-alive) would hold its links and its lock for
    // ever: probes find it gone, and the receive or a waiting operation's IsGone then ends it.
    const int idle = kKeepAliveIdleS;
    const int interval = kKeepAliveIntervalS;
    const int probes = kKeepAliveProbes;
    setsockopt(socket_.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(socket_.fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(socket_.fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(socket_.fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
}

// delete of null does nothing, so a construction that failed to allocate is torn down the same
// way.
CVxi11CoreChannel::~CVxi11CoreChannel() {
  socket_.Close();
  delete[] receive_;
  delete[] transmit_;
  delete read_ahead_;
}

// A zero time-out makes this a non-blocking check; POLLRDHUP reports the client's half-close
// without reading, so bytes waiting in the socket stay for the receive. HUP, ERR and NVAL are
// reported even though only RDHUP is asked for. A poll that finds nothing or fails counts as still
// open.
bool CVxi11CoreChannel::PeerClosed() {
  if (closing_.load()) return true;
  pollfd watch{socket_.fd, POLLRDHUP, 0};
  if (::poll(&watch, 1, 0) <= 0) return false;
  return (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The flag is set before the shutdown, so once the shutdown wakes a blocked receive or send,
// Serve's loop check and PeerClosed already see it.
void CVxi11CoreChannel::MarkClosing() {
  closing_.store(true);
  socket_.Shutdown();
}

void CVxi11CoreChannel::Serve() {
  // A channel whose construction failed serves nothing; the caller sees that through IsFailed.
  if (failed_ != 0) return;
  while (!closing_.load() && !broken_) {
    if (!AwaitCall()) return;
    // A call of a connection without a link that stops midway counts as quiet, as no call does.
    const std::uint32_t stall_ms =
        idle_timeout_ms_ == COSSocket::kNoTimeout || server_->HoldsLinks() ? kVxi11NoStallLimit : idle_timeout_ms_;
    std::uint32_t length = 0;
    const Vxi11RecordResult result =
        Vxi11ReadRecord(&socket_, receive_, kReceiveCapacity, kDrainLimit, &length, read_ahead_, stall_ms);
    // Only kFailed ends the connection here; a truncated record is still dispatched so the client
    // gets a reply, and most handlers refuse it.
    if (result == Vxi11RecordResult::kFailed) return;
    // CallBegins and CallEnds bracket the whole handler, including its reply.
    server_->CallBegins();
    Dispatch(receive_, length, result == Vxi11RecordResult::kTruncated);
    server_->CallEnds();
  }
}

// The time left is measured from the server's QuietSinceUs, not from when this wait began.
// Example: idle time-out 5000 ms and quiet for 3.2 s gives left_us 1,800,000 and a poll of 1801
// ms; the +1 rounds up so the poll does not wake just before the deadline and spin. A timed-out or
// interrupted poll goes round again and recomputes; once links exist or bytes are read ahead the
// loop stops limiting the wait.
bool CVxi11CoreChannel::AwaitCall() {
  const std::int64_t idle_us = std::int64_t{idle_timeout_ms_} * 1000;
  // Without bytes read ahead: a link's client may think as long as it likes between calls; a
  // connection without one waits for the idle time-out at most.
  while (read_ahead_->begin == read_ahead_->end && idle_timeout_ms_ != COSSocket::kNoTimeout &&
         !server_->HoldsLinks()) {
    const std::int64_t left_us = idle_us - (Vxi11SteadyMicroseconds() - server_->QuietSinceUs());
    if (left_us <= 0) return false;
    pollfd watch{socket_.fd, POLLIN | POLLRDHUP, 0};
    const int n = ::poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left_us / 1000 + 1, kMaxPollMs)));
    // Data, the peer's close or an error: the receive tells which.
    if (n > 0 || (n < 0 && errno != EINTR)) break;
  }
  // The fill reports a closed or failed socket as false, which ends Serve.
  if (!Vxi11FillReadAhead(&socket_, read_ahead_)) return false;
  server_->CallArriving();
  return true;
}

// The header is decoded before the length check so that even a short message yields the xid its
// error reply must echo.
void CVxi11CoreChannel::Dispatch(const std::uint8_t* message, std::uint32_t length, bool truncated) {
  Vxi11CallHeader call;
  const bool decoded = Vxi11DecodeCall(message, length, &call);
  if (length < 24) {
    // Too short to say what it is; answered as garbage when at least the xid arrived.
    if (length >= 4) SendErrorReply(call.xid_raw, kRpcReasonGarbageArgs);
    return;
  }
  std::uint32_t reason = 0;
  // Checks run in this order: the call check's own reason, then a wrong message type or failed
  // decode as GARBAGE_ARGS, then a procedure beyond the table as PROC_UNAVAIL.
  if (!Vxi11CheckCall(call, kVxi11CoreProgram, 1, &reason)) {
    SendErrorReply(call.xid_raw, reason);
  } else if (call.msg_type != kRpcCall || !decoded) {
    SendErrorReply(call.xid_raw, kRpcReasonGarbageArgs);
  } else if (call.proc >= kProcedureCount) {
    SendErrorReply(call.xid_raw, kRpcReasonProcUnavail);
  } else {
    // Kept in a member because each handler reads it to refuse arguments cut short by the receive
    // buffer.
    truncated_ = truncated;
    // Read through a pointer: GCC's bounds sanitizer misreads an index into an array of member
    // function pointers (and then stops the process).
    const Handler handler = *(table_ + call.proc);
    (this->*handler)(call);
  }
}

// Once broken_ is set, every later reply is dropped and Serve's loop ends at its next check.
void CVxi11CoreChannel::SendRecord(std::uint8_t* record, std::uint32_t length) {
  if (broken_) return;
  if (!Vxi11SendRecord(&socket_, record, length, send_timeout_ms_)) broken_ = true;
}

void CVxi11CoreChannel::SendErrorReply(std::uint32_t xid_raw, std::uint32_t reason) {
  // Four bytes stay free before the reply for the record mark that SendRecord needs.
  std::uint8_t record[4 + 32];
  const std::uint32_t n = Vxi11BuildErrorReply(record + 4, xid_raw, reason, 1, 1);
  SendRecord(record + 4, n);
}

void CVxi11CoreChannel::SendResult(std::uint32_t xid_raw, const std::uint32_t* words, std::uint32_t count) {
  // Room for the mark, a 24-byte accepted header and at most four result words, so callers pass
  // count 4 or less; two words give a 32-byte reply.
  std::uint8_t record[4 + 24 + 4 * 4];
  std::uint32_t n = Vxi11PutAcceptedHeader(record + 4, xid_raw, 0);
  for (std::uint32_t i = 0; i < count; ++i, n += 4) XdrPut(record + 4 + n, words[i]);
  SendRecord(record + 4, n);
}

void CVxi11CoreChannel::SendReadStbReply(std::uint32_t xid_raw, std::uint8_t status_byte, std::uint32_t status) {
  // The error word comes before the status byte, in device_readstb's result order.
  const std::uint32_t words[2] = {Vxi11ErrorFromStatus(status), status_byte};
  SendResult(xid_raw, words, 2);
}

// Only stores the reply; DeviceReadStb sends it after the operation returns, and a second call
// here replaces the first.
void CVxi11CoreChannel::KeepReadStbReply(std::uint32_t xid_raw, std::uint8_t status_byte, std::uint32_t status) {
  readstb_reply_.kept = true;
  readstb_reply_.xid_raw = xid_raw;
  readstb_reply_.status_byte = status_byte;
  readstb_reply_.status = status;
}

void CVxi11CoreChannel::ProcUnavailable(const Vxi11CallHeader& call) {
  SendErrorReply(call.xid_raw, kRpcReasonProcUnavail);
}

void CVxi11CoreChannel::CreateLink(const Vxi11CallHeader& call) {
  CreateLinkArgs args;
  // The subtraction runs only after the decode succeeded; a name longer than the remaining
  // argument bytes is refused.
  if (!Vxi11DecodeArgs(call, &args) || call.args_length - sizeof args < args.name_length || truncated_) {
    SendErrorReply(call.xid_raw, kRpcReasonGarbageArgs);
    return;
  }
  // Example: a declared length of 250 copies 199 bytes and puts the terminator at name[199].
  const std::uint32_t name_length = args.name_length > kMaxDeviceName ? kMaxDeviceName : args.name_length;
  char name[kMaxDeviceName + 1];
  std::memcpy(name, call.args + sizeof args, name_length);
  name[name_length] = '\0';
  std::uint32_t status = 0;
  const std::uint32_t lid = ops_->create_link(server_, args.lock_device != 0, args.lock_timeout, name, &status);
  // The server's link count rises only when the operation returned a link id and reported success.
  if (lid != 0 && status == kStatusSuccess) server_->LinksMade(1);
  // Result words: error, link id, abort port and kMaxData as the largest write the client may
  // send.
  const std::uint32_t words[4] = {Vxi11ErrorFromStatus(status), lid, server_->GetAbortPort(), kMaxData};
  SendResult(call.xid_raw, words, 4);
}

void CVxi11CoreChannel::DeviceWrite(const Vxi11CallHeader& call) {
  DeviceWriteArgs args;
  if (!Vxi11DecodeArgs(call, &args)) {
    SendErrorReply(call.xid_raw, kRpcReasonGarbageArgs);
    return;
  }
  const std::uint32_t length = args.data_length;
  // The size is checked before truncation, so an oversized write (whose record was cut short) gets
  // error 5 with size 0 instead of GARBAGE_ARGS: 5000 declared bytes give {5, 0}.
  if (length > kMaxData) {
    // Longer than the maxRecvSize announced by create_link: refused without touching the link.
    const std::uint32_t words[2] = {kErrorParameter, 0};
    SendResult(call.xid_raw, words, 2);
    return;
  }
  if (truncated_ || call.args_length - sizeof args < length) {
    SendErrorReply(call.xid_raw, kRpcReasonGarbageArgs);
    return;
  }
  const Vxi11LinkCall link_call{args.lid, (args.flags & kFlagWaitLock) != 0, args.lock_timeout, args.io_timeout};
  std::uint32_t status = 0;
  const std::uint32_t size =
      ops_->device_write(server_, link_call, (args.flags & kFlagEnd) != 0, length, call.args + sizeof args, &status);
  const std::uint32_t words[2] = {Vxi11ErrorFromStatus(status), size};
  SendResult(call.xid_raw, words, 2);
}

void CVxi11CoreChannel::DeviceRead(const Vxi11CallHeader& call) {
  DeviceReadArgs args;
  if (!Vxi11DecodeArgs(call, &args) || truncated_) {
    SendErrorReply(call.xid_raw, kRpcReasonGarbageArgs);
    return;
  }
  const std::uint32_t request = args.request_size;
  const std::uint32_t count = request > kMaxData ? kMaxData : request;
  const Vxi11LinkCall link_call{args.lid, (args.flags & kFlagWaitLock) != 0, args.lock_timeout, args.io_timeout};
  std::uint8_t* data = transmit_ + 4 + 24 + 12;
  // Zeroing the buffer makes the XDR padding after the data zero bytes.
  std::memset(transmit_, 0, kTransmitSize);
  std::uint32_t reason = 0;
  std::uint32_t status = 0;
  std::uint32_t n = ops_->device_read(server_, link_call, (args.flags & kFlagTermCharSet) != 0,
                                      static_cast<std::uint8_t>(args.term_char), count, data, &reason, &status);
  // An operation reporting more bytes than asked for is limited to the count.
  if (n > count) n = count;
  // REQCNT is set only when the client's own request was met: a request of 100 returning 100 sets
  // it, while a request of 10000 cut to 4096 does not, even with 4096 returned.
  if (n == count && request <= kMaxData) reason |= kReasonReqCnt;
  std::uint8_t* reply = transmit_ + 4;
  std::uint32_t length = Vxi11PutAcceptedHeader(reply, call.xid_raw, 0);
  XdrPut(reply + length, Vxi11ErrorFromStatus(status));
  XdrPut(reply + length + 4, reason);
  XdrPut(reply + length + 8, n);
  // The data is padded to a multiple of four; 5 bytes take 8.
  length += 12 + XdrPadded(n);
  SendRecord(reply, length);
}

void CVxi11CoreChannel::DeviceReadStb(const Vxi11CallHeader& call) {
  DeviceGenericArgs args;
  if (!Vxi11DecodeArgs(call, &args) || truncated_) {
    SendErrorReply(call.xid_raw, kRpcReasonGarbageArgs);
    return;
  }
  std::uint32_t status = 0;
  // Cleared first so a reply kept for an earlier call is never sent for this one.
  readstb_reply_.kept = false;
  ops_->device_readstb(server_, call.xid_raw, GenericCall(args), &status);
  // The reply the operation gave, sent now that it holds nothing; without one (the operation failed
  // before the status byte was asked for) the error with status byte 0, so every call is answered,
  // and never with a success it did not report.
  if (readstb_reply_.kept) {
    readstb_reply_.kept = false;
    SendReadStbReply(readstb_reply_.xid_raw, readstb_reply_.status_byte, readstb_reply_.status);
  } else {
    SendReadStbReply(call.xid_raw, 0, status != 0 ? status : kStatusNotReported);
  }
}

void CVxi11CoreChannel::DeviceGeneric(const Vxi11CallHeader& call) {
  DeviceGenericArgs args;
  if (!Vxi11DecodeArgs(call, &args) || truncated_) {
    SendErrorReply(call.xid_raw, kRpcReasonGarbageArgs);
    return;
  }
  // Trigger is the default; the other three are picked by procedure number, as the table sends
  // only 14 to 17 here.
  auto operation = ops_->device_trigger;
  if (call.proc == kDeviceClear) operation = ops_->device_clear;
  if (call.proc == kDeviceRemote) operation = ops_->device_remote;
  if (call.proc == kDeviceLocal) operation = ops_->device_local;
  std::uint32_t status = 0;
  operation(server_, GenericCall(args), &status);
  const std::uint32_t words[1] = {Vxi11ErrorFromStatus(status)};
  SendResult(call.xid_raw, words, 1);
}

void CVxi11CoreChannel::DeviceLock(const Vxi11CallHeader& call) {
  DeviceLockArgs args;
  if (!Vxi11DecodeArgs(call, &args) || truncated_) {
    SendErrorReply(call.xid_raw, kRpcReasonGarbageArgs);
    return;
  }
  std::uint32_t status = 0;
  // The lock arguments carry no I/O time-out, so 0 is passed.
  ops_->device_lock(server_, {args.lid, (args.flags & kFlagWaitLock) != 0, args.lock_timeout, 0}, &status);
  const std::uint32_t words[1] = {Vxi11ErrorFromStatus(status)};
  SendResult(call.xid_raw, words, 1);
}

void CVxi11CoreChannel::DeviceUnlock(const Vxi11CallHeader& call) {
  LinkArgs args;
  if (!Vxi11DecodeArgs(call, &args) || truncated_) {
    SendErrorReply(call.xid_raw, kRpcReasonGarbageArgs);
    return;
  }
  std::uint32_t status = 0;
  ops_->device_unlock(server_, args.lid, &status);
  const std::uint32_t words[1] = {Vxi11ErrorFromStatus(status)};
  SendResult(call.xid_raw, words, 1);
}

void CVxi11CoreChannel::EnableSrq(const Vxi11CallHeader& call) {
  EnableSrqArgs args;
  if (!Vxi11DecodeArgs(call, &args) || truncated_) {
    SendErrorReply(call.xid_raw, kRpcReasonGarbageArgs);
    return;
  }
  const std::uint32_t handle_length = args.handle_length;
  std::uint32_t status = 0;
  if (call.args_length - sizeof args < handle_length) {
    // The declared handle runs past the call: refused as too long (the operation refuses more
    // than 40 bytes in any case) without reading beyond the received bytes.
    status = kVxi11StatusBadParameter;
  } else {
    ops_->enable_srq(server_, args.lid, args.enable != 0, handle_length, call.args + sizeof args, &status);
  }
  const std::uint32_t words[1] = {Vxi11ErrorFromStatus(status)};
  SendResult(call.xid_raw, words, 1);
}

// Arguments are neither decoded nor checked for truncation; every call gets the same answer.
void CVxi11CoreChannel::DeviceDocmd(const Vxi11CallHeader& call) {
  // No commands are served: error 8 and an empty data_out.
  const std::uint32_t words[2] = {kErrorNotSupported, 0};
  SendResult(call.xid_raw, words, 2);
}

void CVxi11CoreChannel::DestroyLink(const Vxi11CallHeader& call) {
  LinkArgs args;
  if (!Vxi11DecodeArgs(call, &args) || truncated_) {
    SendErrorReply(call.xid_raw, kRpcReasonGarbageArgs);
    return;
  }
  std::uint32_t status = 0;
  ops_->destroy_link(server_, args.lid, &status);
  // Lowered only on success, mirroring the rise in CreateLink.
  if (status == kStatusSuccess) server_->LinksMade(-1);
  const std::uint32_t words[1] = {Vxi11ErrorFromStatus(status)};
  SendResult(call.xid_raw, words, 1);
}

void CVxi11CoreChannel::CreateIntrChan(const Vxi11CallHeader& call) {
  CreateIntrChanArgs args;
  if (!Vxi11DecodeArgs(call, &args) || truncated_) {
    SendErrorReply(call.xid_raw, kRpcReasonGarbageArgs);
    return;
  }
  // A wrong program is refused before the version is looked at, and neither reaches the server.
  if (args.program != kVxi11InterruptProgram) {
    SendErrorReply(call.xid_raw, kRpcReasonProgUnavail);
    return;
  }
  if (args.version != 1) {
    SendErrorReply(call.xid_raw, kRpcReasonProgMismatch);
    return;
  }
  std::uint32_t status = 0;
  // The cast keeps only the port's low 16 bits: 0x10050 becomes 0x0050.
  server_->CreateInterruptChannel(args.host_address, static_cast<std::uint16_t>(args.host_port),
                                  static_cast<std::int32_t>(args.family), &status);
  const std::uint32_t words[1] = {Vxi11ErrorFromStatus(status)};
  SendResult(call.xid_raw, words, 1);
}

// No arguments are read; the server's channel is destroyed whatever the call carries.
void CVxi11CoreChannel::DestroyIntrChan(const Vxi11CallHeader& call) {
  std::uint32_t status = 0;
  server_->DestroyInterruptChannel(&status);
  const std::uint32_t words[1] = {Vxi11ErrorFromStatus(status)};
  SendResult(call.xid_raw, words, 1);
}
