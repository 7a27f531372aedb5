/*
 * Helpers for ONC RPC over TCP as the VXI-11 server uses it. They cover big-endian XDR words and
 * record marking, where each fragment is preceded by a 4-byte mark with a last-fragment bit and a
 * length. Records are read from a socket through an optional read-ahead buffer, with a stall limit
 * on each wait for bytes. Vxi11ParseRecord works on bytes already in memory instead. Call headers
 * are decoded past their credential and verifier. Accepted and error replies are built with the
 * call's raw xid echoed back, then sent as one last fragment.
 */
#include "vxi11/Vxi11Rpc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/COSSocket.h"
#include "vxi11/Vxi11Status.h"

// Big-endian: the bytes 00 00 01 02 give 258.
std::uint32_t XdrGet(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

void XdrPut(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 24);
  p[1] = static_cast<std::uint8_t>(value >> 16);
  p[2] = static_cast<std::uint8_t>(value >> 8);
  p[3] = static_cast<std::uint8_t>(value);
}

// Does nothing while unread bytes remain. Otherwise one receive refills the buffer from its start,
// and an error or a closed peer (0 bytes) gives false.
bool Vxi11FillReadAhead(COSSocket* socket, Vxi11ReadAhead* ahead) {
  if (ahead->begin != ahead->end) return true;
  std::uint32_t status = 0;
  const std::uint32_t n = socket->Receive(ahead->data, Vxi11ReadAhead::kSize, &status);
  if (status != kStatusSuccess || n == 0) return false;
  ahead->begin = 0;
  ahead->end = n;
  return true;
}

namespace {

// True once bytes (or the peer's close, or an error, which the receive then reports) are there
// within `stall_ms`.
bool AwaitBytes(COSSocket* socket, std::uint32_t stall_ms) {
  // With no stall limit, poll is skipped and the receive itself blocks.
  if (stall_ms == kVxi11NoStallLimit) return true;
  pollfd watch{socket->fd, POLLIN | POLLRDHUP, 0};
  int n = 0;
  do {
    n = ::poll(&watch, 1, static_cast<int>(std::min<std::uint32_t>(stall_ms, 0x7FFFFFFF)));
  } while (n < 0 && errno == EINTR);
  // A poll error other than EINTR also counts as ready, so the following receive reports it.
  return n != 0;
}

// Receives exactly `length` bytes, each receive waiting at most `stall_ms` for its first byte.
bool ReceiveAll(COSSocket* socket, std::uint8_t* buffer, std::uint32_t length, std::uint32_t stall_ms) {
  std::uint32_t done = 0;
  while (done < length) {
    if (!AwaitBytes(socket, stall_ms)) return false;
    std::uint32_t status = 0;
    const std::uint32_t n = socket->Receive(buffer + done, length - done, &status);
    if (status != kStatusSuccess || n == 0) return false;
    done += n;
  }
  return true;
}

// Receives exactly `length` bytes, first from what was read ahead.
bool Take(COSSocket* socket, Vxi11ReadAhead* ahead, std::uint8_t* out, std::uint32_t length, std::uint32_t stall_ms) {
  if (ahead == nullptr) return ReceiveAll(socket, out, length, stall_ms);
  while (length > 0) {
    if (ahead->begin == ahead->end) {
      // Large remainders go straight to their place; small ones read ahead.
      if (length >= Vxi11ReadAhead::kSize) return ReceiveAll(socket, out, length, stall_ms);
      if (!AwaitBytes(socket, stall_ms) || !Vxi11FillReadAhead(socket, ahead)) return false;
    }
    const std::uint32_t available = ahead->end - ahead->begin;
    const std::uint32_t chunk = length < available ? length : available;
    std::memcpy(out, ahead->data + ahead->begin, chunk);
    ahead->begin += chunk;
    out += chunk;
    length -= chunk;
  }
  return true;
}

// Reads and throws away `length` bytes of the stream.
bool Discard(COSSocket* socket, Vxi11ReadAhead* ahead, std::uint32_t length, std::uint32_t stall_ms) {
  std::uint8_t scratch[512];
  while (length > 0) {
    const std::uint32_t chunk = length < sizeof scratch ? length : static_cast<std::uint32_t>(sizeof scratch);
    // Goes through Take so that bytes already read ahead are consumed before the socket.
    if (!Take(socket, ahead, scratch, chunk, stall_ms)) return false;
    length -= chunk;
  }
  return true;
}

}  // namespace

Vxi11RecordResult Vxi11ReadRecord(COSSocket* socket, std::uint8_t* buffer, std::uint32_t capacity,
                                  std::uint32_t drain_limit, std::uint32_t* length, Vxi11ReadAhead* read_ahead,
                                  std::uint32_t stall_ms) {
  std::uint32_t kept = 0;
  // Counts every fragment byte, kept or not, in 64 bits so the sum of many fragments cannot wrap
  // past drain_limit.
  std::uint64_t total = 0;
  bool last = false;
  *length = 0;
  while (!last) {
    std::uint8_t mark[4];
    if (!Take(socket, read_ahead, mark, sizeof mark, stall_ms)) return Vxi11RecordResult::kFailed;
    const std::uint32_t word = XdrGet(mark);
    last = (word & kRpcLastFragment) != 0;
    const std::uint32_t fragment = word & ~kRpcLastFragment;
    total += fragment;
    if (total > drain_limit) return Vxi11RecordResult::kFailed;
    // Bytes beyond capacity are discarded, so the stream stays aligned on the next record. With
    // capacity 100 and fragments of 60 and 70, the reader keeps 60, then 40, and discards 30. The
    // total of 130 gives kTruncated with length 100.
    const std::uint32_t room = capacity - kept;
    const std::uint32_t take = fragment < room ? fragment : room;
    if (take > 0 && !Take(socket, read_ahead, buffer + kept, take, stall_ms)) return Vxi11RecordResult::kFailed;
    kept += take;
    if (fragment > take && !Discard(socket, read_ahead, fragment - take, stall_ms)) return Vxi11RecordResult::kFailed;
  }
  *length = kept;
  return total > capacity ? Vxi11RecordResult::kTruncated : Vxi11RecordResult::kComplete;
}

bool Vxi11DecodeCall(const std::uint8_t* message, std::uint32_t length, Vxi11CallHeader* header) {
  *header = Vxi11CallHeader{};
  if (length < 4) return false;
  header->xid = XdrGet(message);
  // The wire bytes of the xid are kept unconverted for echoing in the reply. They are set before
  // the 24-byte check, so even a short call can be answered.
  std::memcpy(&header->xid_raw, message, 4);
  if (length < 24) return false;
  header->msg_type = XdrGet(message + 4);
  header->rpcvers = XdrGet(message + 8);
  header->prog = XdrGet(message + 12);
  header->vers = XdrGet(message + 16);
  header->proc = XdrGet(message + 20);
  std::uint32_t offset = 24;
  // Credential, then verifier: flavor, length, body padded to 4 bytes.
  for (int i = 0; i < 2; ++i) {
    // Each step has already checked that offset is at most length, so this subtraction cannot
    // wrap.
    if (length - offset < 8) return false;
    const std::uint32_t body = XdrGet(message + offset + 4);
    // Auth bodies longer than kRpcMaxAuthBody are rejected before their padded length is skipped.
    if (body > kRpcMaxAuthBody) return false;
    offset += 8;
    if (length - offset < XdrPadded(body)) return false;
    offset += XdrPadded(body);
  }
  header->args = message + offset;
  header->args_length = length - offset;
  return true;
}

bool Vxi11CheckCall(const Vxi11CallHeader& header, std::uint32_t prog, std::uint32_t vers, std::uint32_t* reason) {
  // The first mismatch in this order sets the reason: program, then RPC version, then program
  // version.
  if (header.prog != prog) {
    *reason = kRpcReasonProgUnavail;
  } else if (header.rpcvers != kRpcVersion) {
    *reason = kRpcReasonRpcMismatch;
  } else if (header.vers != vers) {
    *reason = kRpcReasonProgMismatch;
  } else {
    return true;
  }
  return false;
}

// Writes a fixed 24-byte header: echoed xid, reply, accepted, an empty AUTH_NONE verifier and
// accept_stat.
std::uint32_t Vxi11PutAcceptedHeader(std::uint8_t* out, std::uint32_t xid_raw, std::uint32_t accept_stat) {
  std::memcpy(out, &xid_raw, 4);
  XdrPut(out + 4, kRpcReply);
  XdrPut(out + 8, 0);   // MSG_ACCEPTED
  XdrPut(out + 12, 0);  // verifier AUTH_NONE
  XdrPut(out + 16, 0);  // empty body
  XdrPut(out + 20, accept_stat);
  return 24;
}

std::uint32_t Vxi11BuildErrorReply(std::uint8_t* out, std::uint32_t xid_raw, std::uint32_t reason, std::uint32_t low,
                                   std::uint32_t high) {
  // An RPC version mismatch is a denied reply naming kRpcVersion as both the lowest and highest
  // version supported.
  if (reason == kRpcReasonRpcMismatch) {
    std::memcpy(out, &xid_raw, 4);
    XdrPut(out + 4, kRpcReply);
    XdrPut(out + 8, 1);   // MSG_DENIED
    XdrPut(out + 12, 0);  // RPC_MISMATCH
    XdrPut(out + 16, kRpcVersion);
    XdrPut(out + 20, kRpcVersion);
    return 24;
  }
  std::uint32_t n = Vxi11PutAcceptedHeader(out, xid_raw, reason);
  // A program version mismatch appends the low and high versions, giving 32 bytes.
  if (reason == kRpcReasonProgMismatch) {
    XdrPut(out + n, low);
    XdrPut(out + n + 4, high);
    n += 8;
  }
  return n;
}

bool Vxi11SendRecord(COSSocket* socket, std::uint8_t* record_with_mark_room, std::uint32_t length,
                     std::uint32_t timeout_ms) {
  // The caller leaves 4 bytes before the record for the mark. The record goes out as a single last
  // fragment.
  std::uint8_t* start = record_with_mark_room - 4;
  XdrPut(start, kRpcLastFragment | length);
  std::uint32_t status = 0;
  socket->SendAll(start, length + 4, timeout_ms, &status);
  return status == kStatusSuccess;
}

Vxi11ParseResult Vxi11ParseRecord(const std::uint8_t* data, std::uint32_t size, std::uint8_t* out,
                                  std::uint32_t capacity, std::uint32_t* length, std::uint32_t* consumed) {
  std::uint32_t at = 0;
  std::uint32_t kept = 0;
  for (;;) {
    // Returns kIncomplete while a mark or a fragment body is not all in data. For example, size 10
    // holding a mark for 8 bytes needs 12.
    if (size - at < 4) return Vxi11ParseResult::kIncomplete;
    const std::uint32_t word = XdrGet(data + at);
    const std::uint32_t fragment = word & ~kRpcLastFragment;
    // Capacity is checked before completeness, so an oversize record is refused as soon as its
    // mark is seen.
    if (fragment > capacity - kept) return Vxi11ParseResult::kTooLong;
    if (size - at - 4 < fragment) return Vxi11ParseResult::kIncomplete;
    if (fragment > 0) std::memcpy(out + kept, data + at + 4, fragment);
    kept += fragment;
    at += 4 + fragment;
    if ((word & kRpcLastFragment) != 0) break;
  }
  *length = kept;
  *consumed = at;
  return Vxi11ParseResult::kComplete;
}

std::uint32_t Vxi11ErrorFromStatus(std::uint32_t status) {
  // Looks the status up in kVxi11ErrorRows; a status not listed maps to
  // kVxi11ErrorDeviceNotAccessible.
  for (const Vxi11ErrorRow& row : kVxi11ErrorRows) {
    if (row.status == status) return row.error;
  }
  return kVxi11ErrorDeviceNotAccessible;
}

void Vxi11SetReceiveTimeout(COSSocket* socket, std::uint32_t timeout_ms) {
  timeval limit{};
  // Splits ms into a timeval: 2500 ms gives 2 s and 500000 µs. As SO_RCVTIMEO defines, a timeout
  // of 0 lets receives block without limit.
  limit.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
  setsockopt(socket->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}
