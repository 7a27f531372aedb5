// The usbredir bus thread: the guest's transfers queued per endpoint and moved a frame at a time.
#include "usb_redir_session.h"

#if TORVEX_HAVE_USBREDIR

namespace sim {
namespace redir {

// Every guest transfer gets a status first. If the device is not announced, it is an ioerror. A
// bulk or interrupt transfer is invalid unless its endpoint exists with the matching type and a
// configuration is set. Control transfers use queue index 0, and bulk and interrupt transfers use
// their endpoint's index. A refused transfer is finished at once and never queued.
void Session::Queue(Transfer t) {
  unsigned index = 0;
  std::uint8_t status = usb_redir_success;
  if (!announced_) {
    status = usb_redir_ioerror;
  } else if (t.kind == TransferKind::kControl) {
    // The bridge owns the device's address: a SET_ADDRESS from the guest is answered here.
    if (t.purpose == ControlPurpose::kPacket && SetupType(t.setup) == 0x00 &&
        SetupRequest(t.setup) == kRequestSetAddress) {
      // Nothing reaches the device: Finish reports the transfer back with whatever status it
      // already carries.
      Finish(t);
      return;
    }
  } else {
    const UsbRedirDeviceInfo::Endpoint* e = FindEndpoint(t.endpoint);
    const std::uint8_t want = t.kind == TransferKind::kBulk ? usb_redir_type_bulk : usb_redir_type_interrupt;
    // A configuration_ of zero means the device is unconfigured, so only endpoint 0 can be used.
    if (e == nullptr || e->type != want || configuration_ == 0) {
      status = usb_redir_inval;
    } else {
      index = EpIndex(t.endpoint);
    }
  }
  std::deque<Transfer>& queue = queues_[index];
  // A guest that queues without end (or more OUT data than any transfer needs) is refused, not
  // followed until the board runs out of memory.
  if (status == usb_redir_success &&
      (queue.size() >= kMaxQueuedTransfers || queued_out_bytes_ + t.data.size() > kMaxQueuedOutBytes)) {
    // Both limits apply only to transfers that passed the checks above. queued_out_bytes_ grows by
    // each accepted transfer's data size at the push below.
    status = usb_redir_ioerror;
    // The message is printed once, so a guest that keeps overfilling the queues does not flood the
    // log.
    if (!overload_reported_) {
      owner_.Say("too many transfers queued by the guest; refused");
      overload_reported_ = true;
    }
  }
  if (status != usb_redir_success) {
    t.status = status;
    Finish(t);
    return;
  }
  // The byte count is taken before the move, because t is left moved-from by push_back.
  queued_out_bytes_ += t.data.size();
  queue.push_back(std::move(t));
}

// Returns true when the transfer is done and may be dequeued and finished. Returns false when it
// must wait for a later frame, after a NAK or when the frame has no room. Interrupt IN transfers
// go through the bulk IN path, and both OUT kinds go through StepOut.
bool Session::Step(Transfer& t) {
  if (t.kind == TransferKind::kControl) return StepControl(t);
  return t.In() ? StepBulkIn(t) : StepOut(t);
}

// A resumable state machine over t.stage: Setup, then Data (skipped when wLength is zero), then
// Status, then Done. Each call picks up at the stored stage. A false return leaves the stage,
// offset and toggle as they are for the next frame.
bool Session::StepControl(Transfer& t) {
  UsbDeviceController& d = owner_.device;
  const std::uint8_t a = bus_address_;
  // Maps STALL to usb_redir_stall and every other non-ACK, non-NAK answer to ioerror, then marks
  // the transfer done.
  auto fail = [&](UsbHandshake h) {
    t.status = h == UsbHandshake::kStall ? usb_redir_stall : usb_redir_ioerror;
    // Endpoint 0 always answers a device at its address: silence means it has left the bus or come
    // back in its default state (a detach and attach between two looks at the pull-up).
    if (h == UsbHandshake::kNone && announced_) device_lost_ = true;
    t.stage = Transfer::Stage::kDone;
    return true;
  };
  // A NAK: the transfer waits, until the stage's limit in frames has passed.
  auto held = [&](std::uint32_t limit) {
    // stage_frame is reset on each ACK, so the limit counts frames since the last progress.
    // Example: with stage_frame 100 and limit 5, frame 105 still waits and frame 106 times out.
    if (clock_.Frame() - t.stage_frame > limit) {
      t.status = usb_redir_timeout;
      t.stage = Transfer::Stage::kDone;
      return true;
    }
    return false;
  };
  if (t.stage == Transfer::Stage::kSetup) {
    // The SETUP packet carries 8 bytes.
    if (!TakeBus(UsbFrameClock::DataBitTimes(8))) return false;
    const UsbHandshake h = d.Setup(a, t.setup);
    if (h != UsbHandshake::kAck) return fail(h);
    // The data stage starts with DATA1, because SETUP itself is always DATA0.
    t.stage = SetupLength(t.setup) == 0 ? Transfer::Stage::kStatus : Transfer::Stage::kData;
    t.toggle = 1;
    t.stage_frame = clock_.Frame();
    // An IN transfer's buffer is rebuilt from the device's packets.
    if (t.In()) t.data.clear();
  }
  const std::size_t maxp = info_.max_packet0;
  const std::uint16_t length = SetupLength(t.setup);
  while (t.stage == Transfer::Stage::kData) {
    UsbHandshake h;
    if (t.In()) {
      // The frame must have room for a full maxp packet before the token is sent, but only the
      // bytes actually returned are charged.
      if (!clock_.Fits(UsbFrameClock::DataBitTimes(maxp))) return false;
      std::vector<std::uint8_t> packet;
      unsigned toggle = 0;
      h = d.In(a, 0, &packet, &toggle);
      if (h == UsbHandshake::kAck) {
        clock_.Take(UsbFrameClock::DataBitTimes(packet.size()));
        t.stage_frame = clock_.Frame();
        // A toggle that does not match means the device resent a packet whose ACK it missed. The
        // data is dropped and the loop asks again.
        if (toggle != t.toggle) continue;  // a repeat of a packet already taken
        // Example: with wLength 18 and maxp 8, a 4-byte packet after 16 bytes would make 20, which
        // is past 18, so it is babble.
        if (packet.size() > maxp || t.data.size() + packet.size() > length) {
          t.status = usb_redir_babble;
          t.stage = Transfer::Stage::kDone;
          return true;
        }
        t.toggle ^= 1u;
        t.data.insert(t.data.end(), packet.begin(), packet.end());
        // Example: with wLength 18 and maxp 8, packets of 8, 8 and 2 end on the short packet. With
        // wLength 16, packets of 8 and 8 end on the exact length, and no zero-length packet is
        // needed.
        if (packet.size() < maxp || t.data.size() == length) t.stage = Transfer::Stage::kStatus;
        continue;
      }
      // A NAK or other non-data answer costs only handshake time.
      clock_.Take(UsbFrameClock::kHandshakeBitTimes);
    } else {
      const std::size_t n = std::min(maxp, t.data.size() - t.offset);
      if (!TakeBus(UsbFrameClock::DataBitTimes(n))) return false;
      h = d.Out(a, 0, t.data.data() + t.offset, n, t.toggle);
      if (h == UsbHandshake::kAck) {
        t.stage_frame = clock_.Frame();
        t.toggle ^= 1u;
        t.offset += n;
        // Once every byte has been ACKed, the transfer moves on to the status stage.
        if (t.offset >= t.data.size()) t.stage = Transfer::Stage::kStatus;
        continue;
      }
    }
    // A NAK waits under the data stage's frame limit; any other answer ends the transfer.
    if (h != UsbHandshake::kNak) return fail(h);
    return held(kDataStageFrames);
  }
  // Reached only by a transfer that is already done.
  if (t.stage != Transfer::Stage::kStatus) return false;
  if (!TakeBus(UsbFrameClock::DataBitTimes(0))) return false;
  UsbHandshake h;
  // The status stage runs opposite to the data stage. After IN data, the host sends a zero-length
  // OUT DATA1. After OUT data, or when there is no data stage, the host reads a zero-length IN.
  if (t.In() && length > 0) {
    h = d.Out(a, 0, nullptr, 0, 1);
  } else {
    std::vector<std::uint8_t> packet;
    unsigned toggle = 0;
    h = d.In(a, 0, &packet, &toggle);
    // A status-stage IN must be empty.
    if (h == UsbHandshake::kAck && !packet.empty()) {
      t.status = usb_redir_ioerror;  // data in a status stage
      t.stage = Transfer::Stage::kDone;
      return true;
    }
  }
  if (h == UsbHandshake::kAck) {
    t.status = usb_redir_success;
    t.stage = Transfer::Stage::kDone;
    return true;
  }
  if (h != UsbHandshake::kNak) return fail(h);
  return held(kStatusStageFrames);
}

// The expected toggle lives in toggles_ per endpoint, not in the transfer. That keeps the sequence
// across frames and from one transfer to the next. If the endpoint is not found, maxp falls back
// to the FIFO size.
bool Session::StepBulkIn(Transfer& t) {
  UsbDeviceController& d = owner_.device;
  const UsbRedirDeviceInfo::Endpoint* e = FindEndpoint(t.endpoint);
  const std::size_t maxp = e != nullptr ? e->max_packet : hw::usbd::kFifoSize;
  unsigned& expected = toggles_[EpIndex(t.endpoint)];
  // Tokens while the frame has room; a NAK leaves the transfer pending.
  while (clock_.Fits(UsbFrameClock::DataBitTimes(maxp))) {
    std::vector<std::uint8_t> packet;
    unsigned toggle = 0;
    const UsbHandshake h = d.In(bus_address_, t.endpoint & 0x0F, &packet, &toggle);
    clock_.Take(h == UsbHandshake::kAck ? UsbFrameClock::DataBitTimes(packet.size())
                                        : UsbFrameClock::kHandshakeBitTimes);
    // The bytes gathered so far stay in t.data, so the next frame appends to them.
    if (h == UsbHandshake::kNak) return false;
    if (h != UsbHandshake::kAck) {
      t.status = h == UsbHandshake::kStall ? usb_redir_stall : usb_redir_ioerror;
      return true;
    }
    if (toggle != expected) continue;  // a repeat the host has already taken
    if (packet.size() > maxp || t.data.size() + packet.size() > t.length) {
      t.status = usb_redir_babble;
      return true;
    }
    expected ^= 1u;
    t.data.insert(t.data.end(), packet.begin(), packet.end());
    // Example: with maxp 64 and length 100, packets of 64 and then 36 complete with 100 bytes. The
    // 36-byte packet is both short and reaches the length.
    if (packet.size() < maxp || t.data.size() == t.length) {
      t.status = usb_redir_success;
      return true;
    }
  }
  // The frame has run out of room; the transfer resumes in the next frame.
  return false;
}

// Sends t.data in maxp-sized chunks from t.offset, and the per-endpoint toggle flips on each ACK.
bool Session::StepOut(Transfer& t) {
  UsbDeviceController& d = owner_.device;
  const UsbRedirDeviceInfo::Endpoint* e = FindEndpoint(t.endpoint);
  const std::size_t maxp = e != nullptr ? e->max_packet : hw::usbd::kFifoSize;
  unsigned& toggle = toggles_[EpIndex(t.endpoint)];
  for (;;) {
    // Done once all data is sent, but an empty transfer first sends one zero-length packet.
    // Example: empty data at offset 0 sends n=0, sets zero_length_sent, and finishes on the next
    // pass. No zero-length packet follows data that is an exact multiple of maxp.
    if (t.offset >= t.data.size() && (t.zero_length_sent || !t.data.empty())) {
      t.status = usb_redir_success;
      return true;
    }
    const std::size_t n = std::min(maxp, t.data.size() - t.offset);
    // The data packet is on the wire whatever the answer.
    if (!TakeBus(UsbFrameClock::DataBitTimes(n))) return false;
    const UsbHandshake h = d.Out(bus_address_, t.endpoint & 0x0F, t.data.data() + t.offset, n, toggle);
    // After a NAK, neither offset nor toggle moves, so the same chunk is resent with the same
    // toggle.
    if (h == UsbHandshake::kNak) return false;
    if (h != UsbHandshake::kAck) {
      t.status = h == UsbHandshake::kStall ? usb_redir_stall : usb_redir_ioerror;
      return true;
    }
    toggle ^= 1u;
    t.offset += n;
    if (n == 0) t.zero_length_sent = true;
  }
}

// Builds the guest's reply and hands it to Complete as a lambda that captures everything by value,
// so it can run after t is gone. Control transfers made for a special purpose get that purpose's
// reply kind, and kInternal ones get no reply.
void Session::Finish(Transfer& t) {
  const std::uint64_t id = t.id;
  const std::uint8_t status = t.status;
  if (t.kind == TransferKind::kControl) {
    const bool ok = status == usb_redir_success;
    const std::array<std::uint8_t, 8>& s = t.setup;
    switch (t.purpose) {
      case ControlPurpose::kInternal: return;
      case ControlPurpose::kSetConfiguration: {
        // On success, the new configuration is taken from wValue, every endpoint toggle is reset,
        // and the device info is sent again.
        if (ok) {
          configuration_ = static_cast<std::uint8_t>(SetupValue(s));
          ResetToggles(std::nullopt);
          SendDeviceInfo(false);
        }
        usb_redir_configuration_status_header r{status, configuration_};
        Complete([id, r](usbredirparser* p) mutable { usbredirparser_send_configuration_status(p, id, &r); });
        return;
      }
      case ControlPurpose::kGetConfiguration: {
        // A success that returned no byte is reported as ioerror, with the value falling back to
        // the configuration already known.
        const std::uint8_t value = ok && !t.data.empty() ? t.data[0] : configuration_;
        usb_redir_configuration_status_header r{
            ok && t.data.empty() ? static_cast<std::uint8_t>(usb_redir_ioerror) : status, value};
        Complete([id, r](usbredirparser* p) mutable { usbredirparser_send_configuration_status(p, id, &r); });
        return;
      }
      case ControlPurpose::kSetAltSetting: {
        if (ok) {
          // Resets the toggles of the interface named in wIndex.
          ResetToggles(static_cast<std::uint8_t>(SetupIndex(s)));
          SendDeviceInfo(false);
        }
        usb_redir_alt_setting_status_header r{status, static_cast<std::uint8_t>(SetupIndex(s)),
                                              static_cast<std::uint8_t>(SetupValue(s))};
        Complete([id, r](usbredirparser* p) mutable { usbredirparser_send_alt_setting_status(p, id, &r); });
        return;
      }
      case ControlPurpose::kGetAltSetting: {
        // The alternate setting is the first returned byte, or 0 when there is none.
        usb_redir_alt_setting_status_header r{
            ok && t.data.empty() ? static_cast<std::uint8_t>(usb_redir_ioerror) : status,
            static_cast<std::uint8_t>(SetupIndex(s)), ok && !t.data.empty() ? t.data[0] : static_cast<std::uint8_t>(0)};
        Complete([id, r](usbredirparser* p) mutable { usbredirparser_send_alt_setting_status(p, id, &r); });
        return;
      }
      case ControlPurpose::kPacket: break;
    }
    // Standard requests whose effect the host side keeps track of.
    if (ok && SetupType(s) == 0x02 && SetupRequest(s) == kRequestClearFeature &&
        SetupValue(s) == kFeatureEndpointHalt) {
      // The 0x8F mask keeps the direction bit and the endpoint number. Clearing a halt resets that
      // endpoint's toggle to DATA0, and for an IN endpoint it lets polling resume.
      const std::uint8_t ep = static_cast<std::uint8_t>(SetupIndex(s) & 0x8F);
      toggles_[EpIndex(ep)] = 0;
      if ((ep & 0x80) != 0) interrupts_[ep & 0x0F].halted = false;
    }
    // A plain control packet that sets a configuration or an interface is tracked the same way,
    // but no device info is sent for it.
    if (ok && SetupType(s) == 0x00 && SetupRequest(s) == kRequestSetConfiguration) {
      configuration_ = static_cast<std::uint8_t>(SetupValue(s));
      ResetToggles(std::nullopt);
    }
    if (ok && SetupType(s) == 0x01 && SetupRequest(s) == kRequestSetInterface) {
      ResetToggles(static_cast<std::uint8_t>(SetupIndex(s)));
    }
    usb_redir_control_packet_header r{};
    r.endpoint = t.In() ? 0x80 : 0x00;
    r.requesttype = SetupType(s);
    r.request = SetupRequest(s);
    r.value = SetupValue(s);
    r.index = SetupIndex(s);
    r.status = status;
    const bool in = t.In();
    // IN reports the bytes received. OUT reports the full length on success, or else the bytes
    // ACKed so far. Example: for 20 OUT bytes with maxp 8, a stall after the first chunk reports
    // 8.
    r.length =
        static_cast<std::uint16_t>(in ? t.data.size() : (status == usb_redir_success ? t.data.size() : t.offset));
    // Only IN replies carry data, and the buffer moves into the lambda.
    std::vector<std::uint8_t> data = in ? std::move(t.data) : std::vector<std::uint8_t>();
    Complete([id, r, data = std::move(data)](usbredirparser* p) mutable {
      usbredirparser_send_control_packet(p, id, &r, data.empty() ? nullptr : data.data(),
                                         static_cast<int>(data.size()));
    });
    return;
  }
  const bool in = t.In();
  std::vector<std::uint8_t> data = in ? std::move(t.data) : std::vector<std::uint8_t>();
  const std::uint32_t actual = in ? static_cast<std::uint32_t>(data.size())
                                  : static_cast<std::uint32_t>(std::min<std::size_t>(t.offset, t.data.size()));
  if (t.kind == TransferKind::kBulk) {
    usb_redir_bulk_packet_header r{};
    r.endpoint = t.endpoint;
    r.status = status;
    // The 32-bit length is split into 16-bit halves. Example: 70000 becomes length 4464 and
    // length_high 1.
    r.length = static_cast<std::uint16_t>(actual & 0xFFFF);
    r.length_high = static_cast<std::uint16_t>(actual >> 16);
    Complete([id, r, data = std::move(data)](usbredirparser* p) mutable {
      usbredirparser_send_bulk_packet(p, id, &r, data.empty() ? nullptr : data.data(), static_cast<int>(data.size()));
    });
  } else {
    usb_redir_interrupt_packet_header r{t.endpoint, status, static_cast<std::uint16_t>(actual)};
    Complete([id, r](usbredirparser* p) mutable { usbredirparser_send_interrupt_packet(p, id, &r, nullptr, 0); });
  }
}

// Drains every queue in order. Each transfer goes through Dequeued, just as the bus loop does,
// before it is finished with the given status.
void Session::FailAll(std::uint8_t status) {
  for (auto& [index, queue] : queues_) {
    while (!queue.empty()) {
      Transfer t = std::move(queue.front());
      queue.pop_front();
      Dequeued(t);
      t.status = status;
      Finish(t);
    }
  }
}

// Polls each interrupt IN endpoint from 1 upward on its own schedule, apart from the queues. An
// endpoint is polled only when it is receiving, not halted, and due by next_frame. Each packet
// taken becomes its own interrupt packet for the guest, with a fresh id from interrupt_id_.
void Session::PollInterrupts() {
  UsbDeviceController& d = owner_.device;
  for (unsigned n = 1; n < interrupts_.size(); ++n) {
    InterruptIn& r = interrupts_[n];
    if (!r.receiving || r.halted) continue;
    const std::uint64_t frame = clock_.Frame();
    if (frame < r.next_frame) continue;
    const std::uint8_t address = static_cast<std::uint8_t>(0x80 | n);
    const UsbRedirDeviceInfo::Endpoint* e = FindEndpoint(address);
    // An endpoint with no description, or with no room left in the frame, is tried again on a
    // later turn without moving next_frame.
    if (e == nullptr || !clock_.Fits(UsbFrameClock::DataBitTimes(e->max_packet))) continue;
    // The next poll is set before the token, so a NAK also waits a full interval, and an interval
    // of 0 counts as 1. Example: at frame 40 with interval 8, the next poll is at 48.
    r.next_frame = frame + std::max<std::uint32_t>(e->interval, 1);
    std::vector<std::uint8_t> packet;
    unsigned toggle = 0;
    const UsbHandshake h = d.In(bus_address_, n, &packet, &toggle);
    clock_.Take(h == UsbHandshake::kAck ? UsbFrameClock::DataBitTimes(packet.size())
                                        : UsbFrameClock::kHandshakeBitTimes);
    // No answer (not configured yet, in reset) is polled again like a NAK.
    if (h == UsbHandshake::kNak || h == UsbHandshake::kNone) continue;
    std::uint8_t status = usb_redir_success;
    unsigned& expected = toggles_[EpIndex(address)];
    if (h == UsbHandshake::kStall) {
      status = usb_redir_stall;
      r.halted = true;  // until CLEAR_FEATURE(ENDPOINT_HALT), a configuration or a reset
      packet.clear();
    } else {
      // A repeated packet is dropped without being forwarded.
      if (toggle != expected) continue;
      expected ^= 1u;
      // An oversized packet still advances the toggle, but it is forwarded as babble with no data.
      if (packet.size() > e->max_packet) {
        status = usb_redir_babble;
        packet.clear();
      }
    }
    usb_redir_interrupt_packet_header hdr{address, status, static_cast<std::uint16_t>(packet.size())};
    const std::uint64_t id = interrupt_id_++;
    Complete([id, hdr, packet = std::move(packet)](usbredirparser* p) mutable {
      usbredirparser_send_interrupt_packet(p, id, &hdr, packet.empty() ? nullptr : packet.data(),
                                           static_cast<int>(packet.size()));
    });
  }
}

// Each turn runs the posted work, then follows attach and detach, steps the queued transfers,
// polls interrupt endpoints and waits. The stop flag is read under the lock.
void Session::BusLoop() {
  for (;;) {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (bus_stop_) break;
      // Swapping keeps the lock short and runs the work on this thread outside it. Work posted
      // meanwhile waits for the next turn.
      work.swap(inbox_);
    }
    for (auto& w : work) w();
    bool busy = false;      // the bus has transactions to run in this frame
    bool retrying = false;  // among them a bulk or control transfer the device has not finished
    if (started_) {
      const bool attached = owner_.device.Attached();
      if (!announced_) {
        // The debounce and the retry wait count frames of the bus, however often the loop turns.
        const std::uint64_t frame = clock_.Frame();
        if (!attached) {
          attached_since_.reset();
        } else if (!attached_since_.has_value()) {
          attached_since_ = frame;
        }
        // Enumeration needs the device attached without a break for kAttachDebounceFrames, and
        // past any retry wait. Example: attached since frame 1000 with a debounce of N, it starts
        // no earlier than frame 1000+N.
        if (attached && frame - *attached_since_ >= kAttachDebounceFrames && frame >= retry_frame_) {
          std::string failed;
          if (Enumerate(&failed)) {
            announced_ = true;
            owner_.announcements.fetch_add(1);
            SendDeviceInfo(true);
            char ids[32];
            std::snprintf(ids, sizeof ids, "%04x:%04x", info_.vendor_id, info_.product_id);
            owner_.Say(std::string("device ") + ids + " announced");
          } else {
            owner_.Say("enumeration failed at " + failed);
            // attached_since_ is kept, so the next attempt needs only the retry wait, not a new
            // debounce.
            retry_frame_ = clock_.Frame() + kEnumerationRetryFrames;
          }
        }
      } else if (!attached || device_lost_) {
        // All state is cleared: pending transfers fail, interrupt polling resets, the
        // configuration drops to zero and the guest is told of a disconnect. The debounce then
        // starts over.
        announced_ = false;
        device_lost_ = false;
        attached_since_.reset();
        FailAll(usb_redir_ioerror);
        for (auto& r : interrupts_) r = InterruptIn{};
        configuration_ = 0;
        Complete([](usbredirparser* p) { usbredirparser_send_device_disconnect(p); });
        owner_.Say(attached ? "device stopped answering; enumerating it again" : "device left the bus");
      }
      if (announced_) {
        // Each queue is run from its head until the head must wait. A waiting head holds back only
        // its own queue, so order is kept per endpoint.
        for (auto& [index, queue] : queues_) {
          while (!queue.empty()) {
            if (!Step(queue.front())) {
              busy = true;
              retrying = true;
              break;
            }
            Transfer t = std::move(queue.front());
            queue.pop_front();
            Dequeued(t);
            Finish(t);
          }
        }
        PollInterrupts();
        // Any interrupt endpoint still being polled keeps the bus busy.
        for (const auto& r : interrupts_) busy = busy || (r.receiving && !r.halted);
      }
    }
    WaitForBusOrWork(busy, retrying);
  }
}

}  // namespace redir
}  // namespace sim

#endif  // TORVEX_HAVE_USBREDIR
