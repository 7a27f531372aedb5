// CVxi11MessageExchange: which link the device's one message exchange belongs to, and the responses
// kept aside for links that have not read them yet. One per VXI-11 physical interface.
//
// The device (engine and application) takes one program message at a time and answers it with at most
// one response. The links share it:
//  - A link's write claims the exchange. Its message, once delivered with END, is the one the device
//    works on; the response the device queues next belongs to that link (the owner), and to no other.
//  - The exchange is free again when the device owes the owner nothing: the owner read its response to
//    END, the device took its next message without queuing a response, a device clear, or the response
//    was set aside (below). A link whose write finds the exchange taken waits for it (passively, within
//    its I/O time); it never writes into another link's message nor reads another link's response.
//  - Set aside: when the owner's response is queued and another link wants to write (the first in
//    line), that link takes the response out of the device into the owner's mailbox and goes on; the
//    owner's reads are then served from its mailbox. The mailboxes together hold at most
//    kVxi11SetAsideBudget bytes; beyond it the owner's response is not set aside but interrupted by the
//    next message (the device reports "Query INTERRUPTED"), and the owner's next read fails with
//    kVxi11StatusResponseLost (VXI-11 error 17).
//  - A read of a link that the device owes nothing, or whose response is not queued yet, waits without
//    holding the device (its I/O time, or until its response comes).
//  - A device clear of a link waits, as a write does, for another link's message to be answered: a
//    reply the device is producing is not cleared away. But when the device's answer waits for an
//    event outside it (a measurement that may take long or never come) that only a device clear ends,
//    the clear goes through at once: the other link's message gets no answer, and that link's read of
//    it (waiting, or its next) fails with kVxi11StatusResponseLost.
//  - A message without END holds the exchange for its link while that link goes on with it: an
//    operation of it runs, or a call has begun to arrive on its connection (from the call's first
//    bytes, for kVxi11PartialHoldMaxMs at most). Once the link has sent nothing more for the message's
//    hold (the I/O time-out of its last write, within kVxi11PartialHoldMinMs and
//    kVxi11PartialHoldMaxMs) and another link wants the device, that link
//    has the device drop the message (as for a link that went) and goes on; the owner's next
//    write or read fails with kVxi11StatusResponseLost (VXI-11 error 17) and nothing of it is
//    delivered, so its later bytes never join another message.
//
// Per link it also keeps what cancels an operation of the link: a device_abort while the operation
// runs, the link's end, its connection's end (CVxi11Connection::IsGone).
//
// Threads: the link operations (client connection threads, with the link's mutex held), the abort
// channels (Abort), the engine's threads (InputPosted, ResponseQueued, inside engine operations). Every
// method takes the object's mutex for its own duration only; it calls out to nothing but the
// connection's IsGone (outside the mutex) and CallArrivingSinceUs (an atomic read), and waits only in
// Wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

class CVxi11Connection;
class CVxi11WaitCancel;

// The most the mailboxes of one device hold together (one response may pass it).
constexpr std::size_t kVxi11SetAsideBudget = 4u << 20;
// How long a message without END holds the exchange once its link has gone quiet, while another link
// waits: the I/O time-out of the write that left it, no shorter than the first bound (a live client
// sends its next part within it whatever time-out it gave) and no longer than the second (a client
// that vanished may have given none).
constexpr std::uint32_t kVxi11PartialHoldMinMs = 100;
constexpr std::uint32_t kVxi11PartialHoldMaxMs = 5000;

class CVxi11MessageExchange {
 public:
  using Clock = std::chrono::steady_clock;

  CVxi11MessageExchange() = default;
  CVxi11MessageExchange(const CVxi11MessageExchange&) = delete;
  CVxi11MessageExchange& operator=(const CVxi11MessageExchange&) = delete;

  // Interface enable and disable: disable forgets the owner and every mailbox and ends every wait.
  void Enable();
  void Disable();
  bool IsEnabled();

  // ---- links ----
  // A link and the connection it belongs to (null: none that could go away by itself).
  void Open(std::uint32_t lid, CVxi11Connection* connection);
  // The link goes: its operation is cancelled at once (Cancelled), and it is forgotten once its
  // operation has ended (Close). When it owns the exchange, its response is dropped when it comes.
  void Going(std::uint32_t lid);
  void Close(std::uint32_t lid);

  // ---- the operation of a link ----
  void BeginOperation(std::uint32_t lid);
  void EndOperation(std::uint32_t lid);
  // device_abort: cancels lid's operation when one runs (none: no effect).
  void Abort(std::uint32_t lid);
  // The operation was aborted, the link or its connection went, or the exchange is disabled.
  bool Cancelled(std::uint32_t lid);

  // ---- what a write or a device clear of lid may do next (under the link's turn or before it) ----
  enum class WriteStep {
    kProceed,       // the exchange is free or lid's own, and the device takes input
    kSetAside,      // another link's response is queued: take it out into that link's mailbox first
    kInterrupt,     // the mailboxes are full (or the owner went): lid takes the exchange; the owner's response
                    // is lost
    kWait,          // another link's message is being processed (or written), or the device is busy
    kWaitForHold,   // another link's message without END holds the exchange, its link quiet: wait at
                    // most *hold_left_ms (its hold runs out then)
    kDiscard,       // that message's hold ran out: drop it (DiscardPartial), then go on
    kClearThrough,  // a clear: the answer to another link's message waits for an outside event; lid
                    // takes the exchange (Claim with through_awaited), that message is answered no more
  };
  // `owner` gets the link to set aside for. kSetAside is given to one link at a time (FinishSetAside),
  // the first write in line or a clear.
  // need_input: a write needs the device's input buffer posted; a clear does not. *seen: the state the
  // step was chosen in, for Wait. kWaitForHold and kDiscard go to the first write in line or a
  // clear; *owner is then the link whose message holds the exchange, *hold_left_ms what is left of its
  // hold. answer_awaits_event: the device's answer to the message it works on waits for an outside
  // event that a device clear ends (only a clear asks with it).
  WriteStep NextWriteStep(std::uint32_t lid, bool need_input, std::uint32_t* owner, std::uint64_t* seen,
                          std::uint32_t* hold_left_ms = nullptr, bool answer_awaits_event = false);
  // With the turn held: true when owner's message without END still holds the exchange past its hold;
  // owner's next write or read then reports the loss. The caller has the device drop the message (which
  // frees the exchange) before anything else reaches it.
  bool DiscardPartial(std::uint32_t owner);
  // lid's message without END was discarded: true once (a write of lid then fails, delivering nothing).
  bool TakeDiscardedMessage(std::uint32_t lid);
  // With the turn held: the exchange becomes lid's (false when another link owns it meanwhile, an
  // earlier write waits for it, or a write finds the input not posted). A kInterrupt claim marks the
  // former owner's response lost. A clear's claim through_awaited (kClearThrough) takes the exchange
  // from an owner whose message is delivered and not answered; the owner's read of that answer
  // (waiting, or its next) then fails (lost).
  bool Claim(std::uint32_t lid, bool need_input, bool interrupt, bool through_awaited = false);
  // The set-aside ended: `bytes` of owner's response (to its END when `end`) go to owner's mailbox
  // (dropped when owner went); with END the exchange is free.
  void FinishSetAside(std::uint32_t owner, std::vector<std::uint8_t>* bytes, bool end);
  // owner still has a queued response in the device (checked again with the turn held).
  bool CanSetAside(std::uint32_t owner);

  // ---- what a read of lid may do next ----
  enum class ReadStep {
    kMailbox,     // serve from lid's mailbox
    kLost,        // lid's response, or its message without END, was discarded: report it (once)
    kDevice,      // lid's response is in the device: read it
    kEndMessage,  // lid's message has no END yet: the read ends it (the device reports it unterminated)
    kProbe,       // the device owes lid nothing and is free: show it the read (query unterminated)
    kWait,        // lid's response is not queued yet, or the device owes lid nothing and is busy
  };
  // probed: the read already showed itself to the device (kProbe is given once per read).
  ReadStep NextReadStep(std::uint32_t lid, bool probed, std::uint64_t* seen);
  // Copies from lid's mailbox (as a device read would: count, termination character, END on the last
  // byte of a complete response). Returns the bytes copied; *end / *termchar_found for the reason.
  // *drained: the mailbox is empty now.
  std::uint32_t ReadMailbox(std::uint32_t lid, bool termchar_set, std::uint8_t termchar, std::uint32_t count,
                            std::uint8_t* destination, bool* end, bool* termchar_found, bool* drained);
  // Drops lid's mailbox and lost marks (a new message of lid, or lid's device clear).
  void DropMailbox(std::uint32_t lid);
  bool HasMailbox(std::uint32_t lid);
  std::size_t SetAsideBytes();

  // ---- what happens to the exchange ----
  // lid's message starts (with the turn held): a response of lid's still in the device is discarded
  // by the device (interrupted) and no longer counts.
  void MessageStarting(std::uint32_t lid);
  // Bytes of lid's message reached the device (without END: the message is incomplete); `io_timeout`
  // of the write sets the message's hold.
  void PartDelivered(std::uint32_t lid, std::uint32_t io_timeout);
  // lid's message reached the device with END (or a read ended it).
  void MessageDelivered(std::uint32_t lid);
  // lid's write ended before anything reached the device: its claim goes.
  void Abandon(std::uint32_t lid);
  // lid read its response to END out of the device.
  void ResponseTaken(std::uint32_t lid);
  // A device clear reset the device, or it dropped the owner's message without END: the exchange is
  // free (mailboxes stay).
  void Released();
  // Engine side: the device's input buffer was posted; a response was queued.
  void InputPosted();
  void ResponseQueued();

  // Waits, at most timeout_ms and until cancelled, for a change after the state `seen` (from lid's last
  // step) that may let lid's operation move on. A write behind the first in line is woken only when it
  // comes first (or its link is cancelled): before that it would only find the exchange still taken.
  // False when the time ran out or the wait was cancelled.
  bool Wait(std::uint64_t seen, std::uint32_t lid, std::uint32_t timeout_ms, CVxi11WaitCancel* cancel);

  // For tests and diagnostics.
  std::uint32_t Owner();
  int Waiting();  // operations in Wait
  int Woken();    // ... of them woken, not yet gone on
  bool OwnerHasPartialMessage();

 private:
  // Under mutex_: the exchange free, nothing owed, no input posted.
  void ResetLocked(std::uint8_t enabled);
  struct Link {
    CVxi11Connection* connection = nullptr;
    std::uint8_t busy = 0;     // an operation of the link runs
    std::uint8_t aborted = 0;  // ... and was aborted
    std::uint8_t going = 0;
    std::uint8_t reading = 0;  // a read waits for the link's response
    std::uint8_t lost = 0;     // the link's response was discarded
    std::uint8_t dropped = 0;  // the link's message without END was discarded
    std::uint8_t mailbox_end = 0;
    std::vector<std::uint8_t> mailbox;
    std::size_t mailbox_offset = 0;
  };
  Link& At(std::uint32_t lid);  // mutex held; made when missing
  void Release();               // mutex held: the exchange is free
  void ForgetMailbox(Link& link);
  void LeaveWriters(std::uint32_t lid);
  // An operation in Wait.
  struct Sleeper {
    explicit Sleeper(std::uint32_t id) : lid(id) {}
    std::uint32_t lid;
    bool woken = false;  // mutex
    std::condition_variable cv;
  };
  // Mutex held: whether a change may let an operation of lid move on (see Wait).
  bool MayMove(std::uint32_t lid);
  // Mutex held: something above changed; wakes the sleepers it may concern, one wake-up each.
  void Changed();
  // Mutex held: when the owner's message without END holds the exchange and its link is quiet (no
  // operation of it runs), the time its hold ends.
  std::optional<Clock::time_point> QuietPartialHoldEnds();
  // Mutex held: another link's message is with the device whole and its answer not yet queued.
  bool AnswerPendingLocked() const;

  std::mutex mutex_;
  std::atomic<std::uint64_t> generation_{0};  // counts the changes (changed under the mutex)
  std::vector<Sleeper*> sleepers_;
  int waiting_ = 0;
  std::uint8_t enabled_ = 0;
  std::uint32_t owner_ = 0;
  std::uint8_t owner_gone_ = 0;     // the owner went while the device still owed it an answer
  std::uint8_t partial_ = 0;        // part of the owner's message is in the device, without END
  std::uint8_t delivered_ = 0;      // the owner's message reached the device with END
  std::uint8_t response_ = 0;       // the device queued a response (the owner's) not yet taken out
  std::uint8_t input_ready_ = 0;    // the device's input buffer is posted
  std::uint8_t setting_aside_ = 0;  // a link takes the owner's response out of the device
  // The hold of the owner's message without END, counted from the end of the owner's last operation.
  std::uint32_t partial_hold_ms_ = 0;
  Clock::time_point partial_quiet_since_{};
  std::size_t set_aside_bytes_ = 0;     // the mailboxes together
  std::vector<std::uint32_t> writers_;  // writes waiting for the exchange, in arrival order
  std::map<std::uint32_t, Link> links_;
};
