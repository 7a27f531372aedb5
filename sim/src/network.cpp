// The simulated link of eth0 (see sim/network.h).
#include "sim/network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

namespace net = platform::net;

// Length of the fixed BOOTP header before the vendor area; a DHCP message's four-byte magic cookie
// starts at this offset and its options follow the cookie.
constexpr std::size_t kFixed = offsetof(bootp, bp_vend);

// Parses dotted text into the address value the platform parser gives, and throws
// std::invalid_argument on any text it rejects. The setters call it only to validate, so bad text
// fails in the caller rather than later inside ServerReply.
std::uint32_t Address(const std::string& text) {
  std::uint32_t a = 0;
  if (!platform::net::ParseAddress(text.c_str(), &a)) throw std::invalid_argument("not an address: " + text);
  return a;
}

// Builds DHCP options as a tag, one length byte, then the value bytes. The length is cast to a
// byte, so callers keep values at 255 bytes or fewer, which is why the domain name is clamped
// below.
struct Options {
  std::vector<std::uint8_t> bytes;
  void Add(std::uint8_t tag, const void* value, std::size_t length) {
    bytes.push_back(tag);
    bytes.push_back(static_cast<std::uint8_t>(length));
    const auto* p = static_cast<const std::uint8_t*>(value);
    bytes.insert(bytes.end(), p, p + length);
  }
  // Copies the four address bytes in memory order, exactly as Address returned them.
  void AddAddress(std::uint8_t tag, std::uint32_t a) { Add(tag, &a, 4); }
};

}  // namespace

// Starts with a default DhcpOffer, so a scripted server answers until SetDhcpServer(std::nullopt)
// is called. The delivery thread runs for the object's whole life.
Network::Network() : offer_(DhcpOffer{}) {
  deliverer_ = std::thread([this] { Deliver(); });
}

// Sets stop_ under the lock so that Deliver's wait predicate sees it, then joins the thread. The
// backend is uninstalled only if it is still this object, so any other installed backend is left
// alone.
Network::~Network() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
    changed_.notify_all();
  }
  deliverer_.join();
  if (platform::net::InstalledBackend() == this) platform::net::InstallBackend(nullptr);
}

void Network::Install() { platform::net::InstallBackend(this); }

// Every address in the offer is parsed here first, so the Address calls that ServerReply makes
// under the lock do not throw for this offer. An empty optional removes the server, which also
// makes DhcpReceive give up at once.
void Network::SetDhcpServer(std::optional<DhcpOffer> offer) {
  if (offer) {
    Address(offer->address);
    Address(offer->server);
    Address(offer->relay);
    for (const auto* o : {&offer->mask, &offer->router, &offer->dns}) {
      if (*o) Address(**o);
    }
  }
  std::lock_guard<std::mutex> g(lock_);
  offer_ = std::move(offer);
}

// Controls the answer to a renewal, meaning a REQUEST that carries ciaddr. kSilent sends nothing,
// kNak sends a NAK, and any other value sends an ACK. A given address replaces the offered one in
// that reply.
void Network::SetRenewal(Renewal renewal, std::optional<std::string> address) {
  if (address) Address(*address);
  std::lock_guard<std::mutex> g(lock_);
  renewal_ = renewal;
  renewal_address_ = std::move(address);
}

// A neighbour whose parsed address is 0 answers every ARP request and claims whatever address was
// asked for (see SendFrame).
void Network::AddNeighbour(const std::string& address, const std::uint8_t mac[6]) {
  Neighbour n{Address(address), {}};
  std::memcpy(n.mac, mac, 6);
  std::lock_guard<std::mutex> g(lock_);
  neighbours_.push_back(n);
}

void Network::RemoveNeighbours() {
  std::lock_guard<std::mutex> g(lock_);
  neighbours_.clear();
}

// Queues a raw frame for the delivery thread, which hands it to the installed stack
// asynchronously.
void Network::InjectFrame(const std::vector<std::uint8_t>& frame) {
  std::lock_guard<std::mutex> g(lock_);
  inbound_.push_back(frame);
  changed_.notify_all();
}

void Network::SetRefuseHardwareAddress(bool refuse) {
  std::lock_guard<std::mutex> g(lock_);
  refuse_hwaddr_ = refuse;
}

void Network::SetLoopbackLink(bool loopback) {
  std::lock_guard<std::mutex> g(lock_);
  loopback_link_ = loopback;
}

std::vector<Network::SentFrame> Network::SentFrames() const {
  std::lock_guard<std::mutex> g(lock_);
  return sent_;
}

std::vector<std::vector<std::uint8_t>> Network::StackFrames() const {
  std::lock_guard<std::mutex> g(lock_);
  return stack_;
}

// Also counts the frame that Deliver has taken off the queue but not yet finished handing over, so
// a caller waiting for zero cannot miss a frame in flight.
std::size_t Network::PendingFrames() const {
  std::lock_guard<std::mutex> g(lock_);
  return inbound_.size() + (delivering_ ? 1 : 0);
}

std::string Network::LastHostName() const {
  std::lock_guard<std::mutex> g(lock_);
  return host_name_;
}

// Counts are kept per DHCP message type. ServerReply only counts types 0 to 8, and any other type
// reads as 0 here.
int Network::DhcpRequests(std::uint8_t type) const {
  std::lock_guard<std::mutex> g(lock_);
  return type < 9 ? dhcp_counts_[type] : 0;
}

std::vector<std::string> Network::InterfaceLog() const {
  std::lock_guard<std::mutex> g(lock_);
  return log_;
}

bool Network::Up() const {
  std::lock_guard<std::mutex> g(lock_);
  return up_;
}

platform::net::InterfaceConfig Network::Config() const {
  std::lock_guard<std::mutex> g(lock_);
  return config_;
}

// Always succeeds; it copies the current hardware address under the lock.
bool Network::HardwareAddress(std::uint8_t mac[6]) const {
  std::lock_guard<std::mutex> g(lock_);
  std::memcpy(mac, mac_, 6);
  return true;
}

// Clears only what was recorded (frames, log and DHCP counts). The configuration, neighbours,
// server and last host name are kept.
void Network::ClearObservations() {
  std::lock_guard<std::mutex> g(lock_);
  sent_.clear();
  stack_.clear();
  log_.clear();
  for (int& c : dhcp_counts_) c = 0;
}

// Builds a 42-byte Ethernet ARP frame with a broadcast destination, even for replies. EtherType
// 0x0806 sits at 12, hardware type 1 at 14, protocol 0x0800 at 16, lengths 6 and 4 at 18, and the
// big-endian operation at 20. Sender MAC and IP follow at 22 and 28, target MAC and IP at 32 and
// 38. IPs are written as Address returns them, and Address throws on bad text.
std::vector<std::uint8_t> Network::ArpFrame(std::uint16_t operation, const std::uint8_t sender_mac[6],
                                            const std::string& sender_ip, const std::uint8_t target_mac[6],
                                            const std::string& target_ip) {
  std::vector<std::uint8_t> f(42, 0);
  std::memset(f.data(), 0xFF, 6);
  std::memcpy(f.data() + 6, sender_mac, 6);
  f[12] = 0x08;
  f[13] = 0x06;
  f[15] = 1;
  f[16] = 0x08;
  f[18] = 6;
  f[19] = 4;
  f[20] = static_cast<std::uint8_t>(operation >> 8);
  f[21] = static_cast<std::uint8_t>(operation);
  std::memcpy(f.data() + 22, sender_mac, 6);
  const std::uint32_t s = Address(sender_ip), t = Address(target_ip);
  std::memcpy(f.data() + 28, &s, 4);
  std::memcpy(f.data() + 32, target_mac, 6);
  std::memcpy(f.data() + 38, &t, 4);
  return f;
}

// When refusing, the stored address stays unchanged and only the refusal is logged.
bool Network::SetHardwareAddress(const std::uint8_t mac[6]) {
  std::lock_guard<std::mutex> g(lock_);
  if (refuse_hwaddr_) {
    log_.push_back("hwaddr refused");
    return false;
  }
  std::memcpy(mac_, mac, 6);
  // 32 bytes hold "hwaddr ", the 17 characters of colon-separated hex and the terminator.
  char text[32];
  std::snprintf(text, sizeof text, "hwaddr %02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  log_.push_back(text);
  return true;
}

bool Network::GetHardwareAddress(std::uint8_t mac[6]) {
  std::lock_guard<std::mutex> g(lock_);
  std::memcpy(mac, mac_, 6);
  return true;
}

// Addresses are formatted before the lock is taken; 16 bytes fit the longest dotted quad plus its
// terminator. Each call logs one line of the form "up address mask broadcast gateway".
bool Network::Configure(const platform::net::InterfaceConfig& config) {
  char a[16], m[16], b[16], gw[16];
  platform::net::AddressText(config.address, a);
  platform::net::AddressText(config.mask, m);
  platform::net::AddressText(config.broadcast, b);
  platform::net::AddressText(config.gateway, gw);
  std::lock_guard<std::mutex> g(lock_);
  config_ = config;
  up_ = true;
  log_.push_back(std::string("up ") + a + " " + m + " " + b + " " + gw);
  return true;
}

// Resets the stored configuration to its default value as well as marking the link down.
void Network::Down() {
  std::lock_guard<std::mutex> g(lock_);
  up_ = false;
  config_ = {};
  log_.push_back("down");
}

bool Network::LoopbackUp() {
  std::lock_guard<std::mutex> g(lock_);
  log_.push_back("loopback");
  return true;
}

bool Network::LoopbackLink() const {
  std::lock_guard<std::mutex> g(lock_);
  return loopback_link_;
}

// Both open and close drop queued replies, so a new DHCP session never reads answers meant for an
// earlier one.
bool Network::DhcpOpen() {
  std::lock_guard<std::mutex> g(lock_);
  dhcp_replies_.clear();
  return true;
}

void Network::DhcpClose() {
  std::lock_guard<std::mutex> g(lock_);
  dhcp_replies_.clear();
}

// The scripted server's answer to one message of the board (empty: none).
std::vector<std::uint8_t> Network::ServerReply(const std::uint8_t* message, std::size_t length) {
  // Rejects anything shorter than the fixed header plus cookie, or without the cookie. The copy
  // into request and the option area are both limited to sizeof request, so option bytes beyond
  // the bootp struct are ignored.
  if (length < kFixed + 4 || std::memcmp(message + kFixed, net::kDhcpMagicCookie, 4) != 0) return {};
  bootp request{};
  std::memcpy(&request, message, std::min(length, sizeof request));
  const std::uint8_t* opts = message + kFixed + 4;
  const std::size_t size = std::min(length, sizeof request) - kFixed - 4;
  std::uint8_t len = 0;
  // The message type must be a single byte in 0..8; that byte indexes dhcp_counts_. Counting and
  // host-name capture happen even when no server is set.
  const std::uint8_t* v = platform::net::FindDhcpOption(opts, size, net::kDhcpOptionMessageType, &len);
  if (v == nullptr || len != 1 || v[0] > 8) return {};
  const std::uint8_t type = v[0];
  ++dhcp_counts_[type];
  v = platform::net::FindDhcpOption(opts, size, net::kDhcpOptionHostName, &len);
  // The host name is replaced on every counted message, and cleared when the message carries none.
  host_name_ = v != nullptr ? std::string(reinterpret_cast<const char*>(v), len) : std::string();
  if (!offer_) return {};
  const DhcpOffer& o = *offer_;
  std::uint32_t yiaddr = Address(o.address);
  std::uint8_t answer = 0;
  // DISCOVER (1) gets an OFFER (2). A REQUEST (3) with zero ciaddr gets an ACK (5) only when its
  // requested-address option equals the offered address, and a NAK (6) otherwise; a client asking
  // for any other address is refused. A REQUEST with ciaddr set is a renewal and is answered as
  // SetRenewal chose. Every other type gets no reply.
  if (type == 1) {
    answer = 2;
  } else if (type == 3 && request.bp_ciaddr.s_addr == 0) {
    std::uint32_t wanted = 0;
    if ((v = platform::net::FindDhcpOption(opts, size, net::kDhcpOptionRequestedAddress, &len)) != nullptr && len == 4)
      std::memcpy(&wanted, v, 4);
    answer = wanted == yiaddr ? 5 : 6;
  } else if (type == 3) {
    if (renewal_ == Renewal::kSilent) return {};
    answer = renewal_ == Renewal::kNak ? 6 : 5;
    if (renewal_address_) yiaddr = Address(*renewal_address_);
  } else {
    return {};
  }
  // The reply echoes xid, flags and chaddr so the client can match it to its request. A NAK leaves
  // yiaddr, siaddr and giaddr zero.
  bootp reply{};
  reply.bp_op = 2;
  reply.bp_htype = 1;
  reply.bp_hlen = 6;
  reply.bp_xid = request.bp_xid;
  reply.bp_flags = request.bp_flags;
  std::memcpy(reply.bp_chaddr, request.bp_chaddr, sizeof reply.bp_chaddr);
  const std::uint32_t server = Address(o.server);
  if (answer != 6) {
    reply.bp_yiaddr.s_addr = yiaddr;
    reply.bp_siaddr.s_addr = server;
    reply.bp_giaddr.s_addr = Address(o.relay);
  }
  Options out;
  out.Add(net::kDhcpOptionMessageType, &answer, 1);
  out.AddAddress(net::kDhcpOptionServerIdentifier, server);
  // A NAK carries only the message type and server identifier. Other answers add the lease time in
  // network order and the optional mask, router, DNS server and domain name.
  if (answer != 6) {
    const std::uint32_t lease = htonl(o.lease_seconds);
    out.Add(net::kDhcpOptionLeaseTime, &lease, 4);
    if (o.mask) out.AddAddress(net::kDhcpOptionSubnetMask, Address(*o.mask));
    if (o.router) out.AddAddress(net::kDhcpOptionRouter, Address(*o.router));
    if (o.dns) out.AddAddress(net::kDhcpOptionDomainNameServer, Address(*o.dns));
    if (o.domain) out.Add(net::kDhcpOptionDomainName, o.domain->data(), std::min<std::size_t>(o.domain->size(), 255));
  }
  out.bytes.push_back(net::kDhcpOptionEnd);
  std::memcpy(reply.bp_vend, net::kDhcpMagicCookie, 4);
  // The options are cut to what fits after the cookie, and the returned reply is always the full
  // size of bootp.
  std::memcpy(reply.bp_vend + 4, out.bytes.data(), std::min(out.bytes.size(), kBootpVendorSize - 4));
  const auto* p = reinterpret_cast<const std::uint8_t*>(&reply);
  return std::vector<std::uint8_t>(p, p + sizeof reply);
}

// The scripted server answers synchronously under the lock, and its reply is queued for
// DhcpReceive. Sending always reports success, even when nothing answers; the destination argument
// is not used.
bool Network::DhcpSend(const std::uint8_t* message, std::size_t length, std::uint32_t) {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::uint8_t> reply = ServerReply(message, length);
  if (!reply.empty()) {
    dhcp_replies_.push_back(std::move(reply));
    changed_.notify_all();
  }
  return true;
}

// Returns the oldest queued reply, truncated to capacity, as a byte count. Otherwise it waits
// until the tick deadline for DhcpSend to queue one, converting the remaining ticks to
// microseconds; for example, 5 ticks of 10000 microseconds wait 50 ms. The loop rechecks after
// every wakeup, and -1 means a timeout or no server.
int Network::DhcpReceive(std::uint8_t* buffer, std::size_t capacity, cyg_tick_count_t deadline) {
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    if (!dhcp_replies_.empty()) {
      const std::vector<std::uint8_t> r = std::move(dhcp_replies_.front());
      dhcp_replies_.pop_front();
      const std::size_t n = std::min(capacity, r.size());
      std::memcpy(buffer, r.data(), n);
      return static_cast<int>(n);
    }
    // Without a server nothing is on its way: the client's wait ends at once (simulated time).
    if (!offer_) return -1;
    const cyg_tick_count_t now = cyg_current_time();
    if (now >= deadline) return -1;
    changed_.wait_for(g, std::chrono::microseconds((deadline - now) * platform::kernel::TickMicroseconds()));
  }
}

bool Network::CanSend() { return true; }

// Every frame is recorded with the tick it was sent at, before any ARP handling happens.
void Network::SendFrame(const std::uint8_t* frame, std::size_t length) {
  std::lock_guard<std::mutex> g(lock_);
  sent_.push_back({std::vector<std::uint8_t>(frame, frame + length), cyg_current_time()});
  // A neighbour answers an ARP request (probe, announcement or plain request) for its address.
  if (length < 42 || frame[12] != 0x08 || frame[13] != 0x06 || frame[20] != 0 || frame[21] != 1) return;
  std::uint32_t target = 0, sender = 0;
  std::memcpy(&target, frame + 38, 4);
  std::memcpy(&sender, frame + 28, 4);
  // Each matching neighbour answers, so two neighbours on one address both reply. The reply goes
  // to the requester's source MAC and claims the owned address with the neighbour's MAC. It names
  // the requester's sender MAC and IP as its target. It is queued rather than delivered here, so
  // the stack receives it on the delivery thread after SendFrame returns.
  for (const Neighbour& n : neighbours_) {
    if (n.address != target && n.address != 0) continue;
    const std::uint32_t owned = n.address != 0 ? n.address : target;
    std::vector<std::uint8_t> reply(42, 0);
    std::memcpy(reply.data(), frame + 6, 6);
    std::memcpy(reply.data() + 6, n.mac, 6);
    reply[12] = 0x08;
    reply[13] = 0x06;
    std::memcpy(reply.data() + 14, frame + 14, 6);  // hardware and protocol types and lengths
    // Operation 2, a reply; byte 20 stays zero.
    reply[21] = 2;
    std::memcpy(reply.data() + 22, n.mac, 6);
    std::memcpy(reply.data() + 28, &owned, 4);
    std::memcpy(reply.data() + 32, frame + 22, 6);
    std::memcpy(reply.data() + 38, &sender, 4);
    inbound_.push_back(std::move(reply));
    changed_.notify_all();
  }
}

// Records each frame the stack passes up to the host side.
void Network::StackInput(const std::uint8_t* frame, std::size_t length) {
  std::lock_guard<std::mutex> g(lock_);
  stack_.emplace_back(frame, frame + length);
}

// Runs on the delivery thread and takes frames in arrival order. The lock is released while a
// frame is handed to the stack, so the stack's processing can call SendFrame or StackInput, which
// lock the same mutex, without deadlocking. Meanwhile delivering_ keeps PendingFrames counting the
// frame. Frames are dropped when another backend is installed.
void Network::Deliver() {
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    changed_.wait(g, [this] { return stop_ || !inbound_.empty(); });
    if (stop_) return;
    std::vector<std::uint8_t> frame = std::move(inbound_.front());
    inbound_.pop_front();
    delivering_ = true;
    g.unlock();
    if (platform::net::InstalledBackend() == this) platform::net::ReceiveFrame(frame.data(), frame.size());
    g.lock();
    delivering_ = false;
  }
}

}  // namespace sim
