// The board's USB port over usbredir: a guest made with the same protocol library connects over TCP
// to the bridge, which drives the controller model with the device core and a small interface class
// behind it (usb_fixture.h). The guest's parser runs on the test thread only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/usb_redir.h"
#include "support/free_port.h"
#include "usb_fixture.h"

#if TORVEX_HAVE_USBREDIR
#include <usbredirparser.h>
#endif

namespace torvex_test {
namespace {

// True when the server has closed `fd` (read gives end of file) within the deadline.
bool ClosedByPeer(int fd) {
  // Each WaitFor round polls for only 10 ms and returns false on no input, so the outer wait keeps
  // retrying until the socket reports end of file or the deadline runs out.
  return WaitFor([fd] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) return false;
    char buffer[512];
    // The read is non-blocking and only drains: data the server sent before closing makes this
    // round false, and a later round sees the 0. An error other than EAGAIN, such as a reset, also
    // counts as closed.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN);
  });
}

#if TORVEX_HAVE_USBREDIR

// A reply to one control request: the header the bridge sent back plus a copy of its payload,
// which stays empty when no data came (a stall, for example).
struct ControlReply {
  usb_redir_control_packet_header header{};
  std::vector<std::uint8_t> data;
};
struct BulkReply {
  usb_redir_bulk_packet_header header{};
  std::vector<std::uint8_t> data;
};
// One interrupt packet the bridge pushed on its own; these are kept in arrival order, not by
// request id.
struct InterruptData {
  usb_redir_interrupt_packet_header header{};
  std::vector<std::uint8_t> data;
};

// The guest side of usbredir, as a virtual machine's usb-redir device speaks it.
class Guest {
 public:
  // Connects first, then builds the parser around the socket; usbredirparser_init at the end
  // queues the guest's hello, which only goes out on the first Pump.
  explicit Guest(std::uint16_t port) {
    fd_ = ConnectLoopback(port);
    parser_ = usbredirparser_create();
    // Every callback below is a captureless lambda, so it converts to a plain function pointer;
    // priv is how each one gets back to this Guest.
    parser_->priv = this;
    parser_->log_func = [](void*, int, const char*) {};
    // Returns the number of bytes read, 0 when nothing is waiting (EAGAIN) so the parser stops
    // reading for now, and -1 on end of file or error; end of file also sets closed_ so Pump stops
    // polling a dead socket.
    parser_->read_func = [](void* p, std::uint8_t* data, int count) -> int {
      Guest* g = static_cast<Guest*>(p);
      const ssize_t n = ::recv(g->fd_, data, static_cast<std::size_t>(count), MSG_DONTWAIT);
      if (n > 0) return static_cast<int>(n);
      if (n == 0) {
        g->closed_ = true;
        return -1;
      }
      return errno == EAGAIN ? 0 : -1;
    };
    // MSG_NOSIGNAL makes a write to a socket the server has closed fail with -1 instead of raising
    // SIGPIPE and ending the test process.
    parser_->write_func = [](void* p, std::uint8_t* data, int count) -> int {
      const ssize_t n = ::send(static_cast<Guest*>(p)->fd_, data, static_cast<std::size_t>(count), MSG_NOSIGNAL);
      return n < 0 ? -1 : static_cast<int>(n);
    };
    parser_->hello_func = [](void* p, usb_redir_hello_header*) { static_cast<Guest*>(p)->hello_ = true; };
    // Status messages the tests never check are accepted and dropped.
    parser_->iso_stream_status_func = [](void*, std::uint64_t, usb_redir_iso_stream_status_header*) {};
    parser_->bulk_streams_status_func = [](void*, std::uint64_t, usb_redir_bulk_streams_status_header*) {};
    parser_->bulk_receiving_status_func = [](void*, std::uint64_t, usb_redir_bulk_receiving_status_header*) {};
    // connect_ holds only the latest announcement, while connects_ keeps counting across
    // disconnects, so WaitConnected(2) can wait for a second announcement.
    parser_->device_connect_func = [](void* p, usb_redir_device_connect_header* h) {
      Guest* g = static_cast<Guest*>(p);
      g->connect_ = *h;
      ++g->connects_;
    };
    parser_->device_disconnect_func = [](void* p) { ++static_cast<Guest*>(p)->disconnects_; };
    parser_->interface_info_func = [](void* p, usb_redir_interface_info_header* h) {
      static_cast<Guest*>(p)->interfaces_ = *h;
    };
    parser_->ep_info_func = [](void* p, usb_redir_ep_info_header* h) {
      Guest* g = static_cast<Guest*>(p);
      g->eps_ = *h;
      ++g->ep_infos_;
    };
    // Replies are stored under the request id the guest chose, so a test waits on count(id) for
    // its own answer.
    parser_->configuration_status_func = [](void* p, std::uint64_t id, usb_redir_configuration_status_header* h) {
      static_cast<Guest*>(p)->configuration_[id] = *h;
    };
    parser_->alt_setting_status_func = [](void* p, std::uint64_t id, usb_redir_alt_setting_status_header* h) {
      static_cast<Guest*>(p)->alt_[id] = *h;
    };
    parser_->interrupt_receiving_status_func = [](void* p, std::uint64_t id,
                                                  usb_redir_interrupt_receiving_status_header* h) {
      static_cast<Guest*>(p)->interrupt_status_[id] = *h;
    };
    // Payload memory belongs to the parser and is handed back with usbredirparser_free_packet_data
    // after copying; a second reply with the same id would overwrite the first.
    parser_->control_packet_func = [](void* p, std::uint64_t id, usb_redir_control_packet_header* h, std::uint8_t* data,
                                      int len) {
      Guest* g = static_cast<Guest*>(p);
      ControlReply& r = g->control_[id];
      r.header = *h;
      if (data != nullptr) {
        r.data.assign(data, data + len);
        usbredirparser_free_packet_data(g->parser_, data);
      }
    };
    parser_->bulk_packet_func = [](void* p, std::uint64_t id, usb_redir_bulk_packet_header* h, std::uint8_t* data,
                                   int len) {
      Guest* g = static_cast<Guest*>(p);
      BulkReply& r = g->bulk_[id];
      r.header = *h;
      if (data != nullptr) {
        r.data.assign(data, data + len);
        usbredirparser_free_packet_data(g->parser_, data);
      }
    };
    // The id is ignored because interrupt data answers no single request; each packet is appended
    // to interrupts_.
    parser_->interrupt_packet_func = [](void* p, std::uint64_t, usb_redir_interrupt_packet_header* h,
                                        std::uint8_t* data, int len) {
      Guest* g = static_cast<Guest*>(p);
      InterruptData d;
      d.header = *h;
      if (data != nullptr) {
        d.data.assign(data, data + len);
        usbredirparser_free_packet_data(g->parser_, data);
      }
      g->interrupts_.push_back(d);
    };
    // 64-bit ids match the std::uint64_t ids used throughout, 32-bit bulk length lets Bulk set
    // length_high, and the other two make the server send the device version and the per-endpoint
    // max_packet_size that the tests check.
    std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    usbredirparser_init(parser_, "test guest", caps, USB_REDIR_CAPS_SIZE, 0);
  }
  // The parser is destroyed before the socket it writes to is closed.
  ~Guest() {
    usbredirparser_destroy(parser_);
    if (fd_ >= 0) ::close(fd_);
  }
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;

  // ConnectLoopback leaves a negative fd when the connection failed.
  bool Connected() const { return fd_ >= 0; }

  // Moves bytes both ways until `done` holds or the deadline passes.
  template <typename Done>
  bool Pump(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Each round first flushes every queued message so requests reach the server before waiting,
    // then waits up to 1 ms for input and lets the parser read; all callbacks therefore run on the
    // calling thread, inside Pump.
    return WaitFor(
        [&] {
          while (usbredirparser_has_data_to_write(parser_) > 0) {
            // A failed write stops the flush for this round instead of spinning on it.
            if (usbredirparser_do_write(parser_) != 0) break;
          }
          pollfd p{fd_, POLLIN, 0};
          if (!closed_ && ::poll(&p, 1, 1) > 0) usbredirparser_do_read(parser_);
          return done();
        },
        limit);
  }

  // n counts every announcement on this connection, so the default 1 is met by the first connect
  // and a reconnect needs 2.
  bool WaitConnected(unsigned n = 1) {
    return Pump([&] { return connects_ >= n; });
  }

  // The endpoint address the guest was told of with this type and direction, or 0.
  std::uint8_t FindEndpoint(std::uint8_t type, bool in) const {
    // ep_info indexes OUT endpoints 0 to 15 by number and IN endpoints at 16 plus number; index 0
    // and 16 are endpoint 0 and are skipped. Example: a bulk IN at index 17 gives 0x80 | 1 = 0x81,
    // a bulk OUT at index 2 gives 0x02. A result of 0 means no match.
    for (unsigned i = 1; i < 32; ++i) {
      if (eps_.type[i] == type && (i >= 16) == in && i != 16) {
        return static_cast<std::uint8_t>((in ? 0x80 : 0) | (i & 0x0F));
      }
    }
    return 0;
  }

  // Queues a control request without waiting and returns its id; the reply later lands in
  // control_[id]. Bit 7 of the request type picks the direction, which the header also needs in
  // endpoint.
  std::uint64_t Control(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        std::uint16_t length, std::vector<std::uint8_t> out = {}) {
    usb_redir_control_packet_header h{};
    h.endpoint = (type & 0x80) != 0 ? 0x80 : 0x00;
    h.requesttype = type;
    h.request = request;
    h.value = value;
    h.index = index;
    h.length = length;
    // Ids grow from 1 and never repeat on one guest, so replies in the maps never collide.
    const std::uint64_t id = next_id_++;
    // An empty out sends no data stage at all (null pointer, length 0).
    usbredirparser_send_control_packet(parser_, id, &h, out.empty() ? nullptr : out.data(),
                                       static_cast<int>(out.size()));
    return id;
  }
  // Sends the request and waits for its reply.
  ControlReply ControlWait(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                           std::uint16_t length) {
    // On timeout the EXPECT fails but the call still returns: operator[] then inserts and returns
    // a zeroed reply with empty data.
    const std::uint64_t id = Control(type, request, value, index, length);
    EXPECT_TRUE(Pump([&] { return control_.count(id) != 0; })) << "no reply to request " << int(request);
    return control_[id];
  }

  // The 32-bit length is split into two 16-bit halves, e.g. 70000 = 0x11170 gives length 0x1170
  // and length_high 1. For an OUT, out carries the data; for an IN it stays empty.
  std::uint64_t Bulk(std::uint8_t endpoint, std::uint32_t length, std::vector<std::uint8_t> out = {}) {
    usb_redir_bulk_packet_header h{};
    h.endpoint = endpoint;
    h.length = static_cast<std::uint16_t>(length & 0xFFFF);
    h.length_high = static_cast<std::uint16_t>(length >> 16);
    const std::uint64_t id = next_id_++;
    usbredirparser_send_bulk_packet(parser_, id, &h, out.empty() ? nullptr : out.data(), static_cast<int>(out.size()));
    return id;
  }

  std::uint64_t SetConfiguration(std::uint8_t value) {
    usb_redir_set_configuration_header h{value};
    const std::uint64_t id = next_id_++;
    usbredirparser_send_set_configuration(parser_, id, &h);
    return id;
  }
  std::uint64_t GetConfiguration() {
    const std::uint64_t id = next_id_++;
    usbredirparser_send_get_configuration(parser_, id);
    return id;
  }
  // The answer to the start comes in interrupt_status_[id]; data that follows arrives in
  // interrupts_.
  std::uint64_t StartInterrupt(std::uint8_t endpoint) {
    usb_redir_start_interrupt_receiving_header h{endpoint};
    const std::uint64_t id = next_id_++;
    usbredirparser_send_start_interrupt_receiving(parser_, id, &h);
    return id;
  }
  // The cancelled transfer is answered under its own id in bulk_, with status cancelled.
  void Cancel(std::uint64_t id) { usbredirparser_send_cancel_data_packet(parser_, id); }
  void Reset() { usbredirparser_send_reset(parser_); }

  // The fields are public so tests read them directly; all of them change only inside Pump on the
  // test thread.
  int fd_ = -1;
  usbredirparser* parser_ = nullptr;
  bool closed_ = false;
  bool hello_ = false;
  unsigned connects_ = 0;
  unsigned disconnects_ = 0;
  unsigned ep_infos_ = 0;
  usb_redir_device_connect_header connect_{};
  usb_redir_interface_info_header interfaces_{};
  usb_redir_ep_info_header eps_{};
  std::map<std::uint64_t, ControlReply> control_;
  std::map<std::uint64_t, BulkReply> bulk_;
  std::map<std::uint64_t, usb_redir_configuration_status_header> configuration_;
  std::map<std::uint64_t, usb_redir_alt_setting_status_header> alt_;
  std::map<std::uint64_t, usb_redir_interrupt_receiving_status_header> interrupt_status_;
  std::vector<InterruptData> interrupts_;
  std::uint64_t next_id_ = 1;
};

// The fixture puts a usbredir server in front of the stack's controller model for each test; lines
// the server logs are gathered for Logged.
class UsbRedirBridge : public UsbStack {
 protected:
  void SetUp() override {
    UsbStack::SetUp();
    // The log callback is guarded by log_lock_ because it may run on a thread other than the
    // test's.
    server_ = std::make_unique<sim::UsbRedirServer>(*model_, [this](const std::string& line) {
      std::lock_guard<std::mutex> g(log_lock_);
      log_.push_back(line);
    });
    std::string error;
    // Port 0 lets the system choose the port; tests read it back with Port().
    ASSERT_TRUE(server_->Start(0, &error)) << error;
  }
  void TearDown() override {
    // The server goes first so it stops driving the model before the base fixture tears the stack
    // down.
    server_.reset();
    UsbStack::TearDown();
  }

  // Substring match over every line logged so far.
  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> g(log_lock_);
    for (const std::string& l : log_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  // A guest that has been told of the configured device.
  std::unique_ptr<Guest> ConfiguredGuest() {
    // Steps in order: connect, wait for the device announcement, set configuration 1, wait for its
    // success, then wait until the class reports that it was enabled. EXPECT rather than ASSERT is
    // used because this helper returns a value.
    auto guest = std::make_unique<Guest>(server_->Port());
    EXPECT_TRUE(guest->Connected());
    EXPECT_TRUE(guest->WaitConnected());
    const std::uint64_t id = guest->SetConfiguration(1);
    EXPECT_TRUE(guest->Pump([&] { return guest->configuration_.count(id) != 0; }));
    EXPECT_EQ(guest->configuration_[id].status, usb_redir_success);
    EXPECT_TRUE(class_.WaitFor("enabled", 1));
    return guest;
  }

  std::unique_ptr<sim::UsbRedirServer> server_;
  std::mutex log_lock_;
  std::vector<std::string> log_;
};

TEST_F(UsbRedirBridge, AnnouncesTheDeviceFromItsDescriptorsAndCarriesGetDescriptor) {
  // Bring() comes before the guest connects, so the device is announced right after the hello.
  Bring();
  Guest guest(server_->Port());
  ASSERT_TRUE(guest.Connected());
  ASSERT_TRUE(guest.WaitConnected());
  EXPECT_EQ(guest.connect_.speed, usb_redir_speed_full);
  EXPECT_EQ(guest.connect_.vendor_id, 0x1234);
  EXPECT_EQ(guest.connect_.product_id, 0x5678);
  EXPECT_EQ(guest.connect_.device_version_bcd, 0x0102);
  ASSERT_EQ(guest.interfaces_.interface_count, 1u);
  EXPECT_EQ(guest.interfaces_.interface_class[0], 0xFE);
  EXPECT_EQ(guest.interfaces_.interface_subclass[0], 3);
  EXPECT_EQ(guest.interfaces_.interface_protocol[0], 1);
  EXPECT_EQ(guest.eps_.type[0], usb_redir_type_control);
  EXPECT_EQ(guest.eps_.max_packet_size[0], hw::usbd::kEp0PacketSize);
  const std::uint8_t bulk_out = guest.FindEndpoint(usb_redir_type_bulk, false);
  const std::uint8_t bulk_in = guest.FindEndpoint(usb_redir_type_bulk, true);
  const std::uint8_t interrupt_in = guest.FindEndpoint(usb_redir_type_interrupt, true);
  ASSERT_NE(bulk_out, 0);
  ASSERT_NE(bulk_in, 0);
  ASSERT_NE(interrupt_in, 0);
  // An IN endpoint's max packet size sits at 16 plus its number, while bulk_out below can index
  // the array directly because an OUT address equals its index.
  EXPECT_EQ(guest.eps_.max_packet_size[16 | (interrupt_in & 0x0F)], 2);
  EXPECT_EQ(guest.eps_.max_packet_size[bulk_out], 64);

  // A Linux host asks for 64 bytes of the device descriptor: the device's 18 come back.
  const ControlReply d = guest.ControlWait(0x80, 6, 0x0100, 0, 64);
  EXPECT_EQ(d.header.status, usb_redir_success);
  ASSERT_EQ(d.data.size(), 18u);
  EXPECT_EQ(d.header.length, 18);
  EXPECT_EQ(d.data[0], 18);
  EXPECT_EQ(d.data[1], 1);
  // idVendor is at bytes 8 and 9, little-endian.
  EXPECT_EQ(d.data[8] | (d.data[9] << 8), 0x1234);

  // The configuration read through the bridge is the one it announced.
  const ControlReply c = guest.ControlWait(0x80, 6, 0x0200, 0, 255);
  ASSERT_EQ(c.header.status, usb_redir_success);
  sim::UsbRedirDeviceInfo info;
  std::string error;
  ASSERT_TRUE(sim::ParseUsbConfiguration(c.data.data(), c.data.size(), &info, &error)) << error;
  EXPECT_EQ(info.endpoints.size(), 3u);

  // The product string (index from the device descriptor), in UTF-16.
  const ControlReply s = guest.ControlWait(0x80, 6, static_cast<std::uint16_t>(0x0300 | d.data[15]), 0x0409, 255);
  ASSERT_EQ(s.header.status, usb_redir_success);
  std::string product;
  // A string descriptor has two header bytes then UTF-16LE units; keeping the low byte of each
  // unit rebuilds ASCII text, e.g. 0x54 0x00 gives 'T'.
  for (std::size_t i = 2; i + 1 < s.data.size(); i += 2) product += static_cast<char>(s.data[i]);
  EXPECT_EQ(product, "Tesla01");
  // Three descriptor reads still count as one announcement.
  EXPECT_EQ(server_->Announcements(), 1u);
}

// One standard or class request and the reply the device must give to it.
struct ControlCase {
  const char* name;
  std::uint8_t type;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  std::uint16_t length;
  std::uint8_t status;
  // A negative value skips the size check.
  int data_length;  // -1: any
};

// Each ControlCase runs as its own test on a fresh bridge and a configured guest.
class UsbRedirControl : public UsbRedirBridge, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(UsbRedirControl, RequestGetsTheDevicesAnswer) {
  const ControlCase& c = GetParam();
  Bring();
  auto configured = ConfiguredGuest();  // class requests go to the enabled interface
  Guest& guest = *configured;
  // c.length is wLength; IN cases expect exactly that many bytes back on success.
  const ControlReply r = guest.ControlWait(c.type, c.request, c.value, c.index, c.length);
  EXPECT_EQ(r.header.status, c.status);
  if (c.data_length >= 0) {
    EXPECT_EQ(r.data.size(), static_cast<std::size_t>(c.data_length));
  }
  // Whatever the answer, the device is still there for the next request.
  EXPECT_EQ(guest.ControlWait(0x80, 6, 0x0100, 0, 18).data.size(), 18u);
}

// The case name becomes the test's name suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbRedirControl,
    ::testing::Values(ControlCase{"GetStatus", 0x80, 0, 0, 0, 2, usb_redir_success, 2},
                      ControlCase{"ShortDeviceDescriptor", 0x80, 6, 0x0100, 0, 8, usb_redir_success, 8},
                      ControlCase{"UnknownDescriptorStalls", 0x80, 6, 0x0900, 0, 9, usb_redir_stall, 0},
                      ControlCase{"ClassRequestWithData", 0xA1, CTestClass::kRequestWithData, 0, 0, 24,
                                  usb_redir_success, 24},
                      ControlCase{"UnknownClassRequestStalls", 0xA1, 99, 0, 0, 4, usb_redir_stall, 0},
                      // The bridge owns the device's address: the guest's SET_ADDRESS does not move it.
                      ControlCase{"SetAddressIsTheBridges", 0x00, 5, 9, 0, 0, usb_redir_success, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// 0x21 is a class request to the interface, host-to-device, with a 4-byte data stage; the class
// knows no request 99.
TEST_F(UsbRedirBridge, ControlOutWithDataTheDeviceRefusesIsAStall) {
  Bring();
  auto guest = ConfiguredGuest();
  const std::uint64_t refused = guest->Control(0x21, 99, 0, 0, 4, {1, 2, 3, 4});
  ASSERT_TRUE(guest->Pump([&] { return guest->control_.count(refused) != 0; }));
  EXPECT_EQ(guest->control_[refused].header.status, usb_redir_stall);
  // After the stall, endpoint 0 still answers.
  EXPECT_EQ(guest->ControlWait(0x80, 6, 0x0100, 0, 18).header.status, usb_redir_success);
}

TEST_F(UsbRedirBridge, PendingBulkInDoesNotHoldTheParserAndCompletesWhenTheDeviceAnswers) {
  Bring();
  auto guest = ConfiguredGuest();
  const std::uint8_t bulk_in = guest->FindEndpoint(usb_redir_type_bulk, true);
  const std::uint8_t bulk_out = guest->FindEndpoint(usb_redir_type_bulk, false);
  // Asks for up to 512 bytes; nothing is queued on the device yet, so no reply can come.
  const std::uint64_t in_id = guest->Bulk(bulk_in, 512);
  // The IN is NAKed (nothing to send yet); control requests still go through meanwhile.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(guest->ControlWait(0x80, 0, 0, 0, 2).header.status, usb_redir_success);
  // The bulk IN is still pending after the control traffic.
  EXPECT_EQ(guest->bulk_.count(in_id), 0u);

  CDataBuffer& reply = Buffer(128);
  for (int i = 0; i < 100; ++i) reply.Data()[i] = static_cast<std::uint8_t>(i);
  reply.SetWindow(0, 100);
  // Only now does the class offer 100 bytes; the pending transfer ends on the short packet, below
  // the 512 asked for.
  ASSERT_EQ(StartBulkIn(&reply), 0u);
  ASSERT_TRUE(guest->Pump([&] { return guest->bulk_.count(in_id) != 0; }));
  const BulkReply& in = guest->bulk_[in_id];
  EXPECT_EQ(in.header.status, usb_redir_success);
  ASSERT_EQ(in.data.size(), 100u);  // 64 + a short packet of 36
  for (int i = 0; i < 100; ++i) EXPECT_EQ(in.data[i], i);

  // Bulk OUT: 100 bytes in a full and a short packet, taken by a read of 100 the class posted.
  CDataBuffer& sink = Buffer(256);
  sink.SetWindow(0, 100);
  // The class posts its read of 100 before the guest sends, so the bridge has somewhere to deliver
  // the data.
  ASSERT_EQ(StartBulkOut(&sink), 0u);
  std::vector<std::uint8_t> out(100);
  for (int i = 0; i < 100; ++i) out[i] = static_cast<std::uint8_t>(200 - i);
  const std::uint64_t out_id = guest->Bulk(bulk_out, 100, out);
  ASSERT_TRUE(guest->Pump([&] { return guest->bulk_.count(out_id) != 0; }));
  EXPECT_EQ(guest->bulk_[out_id].header.status, usb_redir_success);
  // The OUT reply's length reports how much the device took.
  EXPECT_EQ(guest->bulk_[out_id].header.length, 100);
  ASSERT_TRUE(class_.WaitFor("read", 1));
  EXPECT_EQ(class_.Last("read").count, 100u);
  EXPECT_EQ(0, std::memcmp(sink.Data(), out.data(), out.size()));
}

TEST_F(UsbRedirBridge, CancelledBulkInIsAnsweredCancelledAndTheEndpointGoesOn) {
  Bring();
  auto guest = ConfiguredGuest();
  const std::uint8_t bulk_in = guest->FindEndpoint(usb_redir_type_bulk, true);
  // Cancelled while no device data exists, so the reply can only be the cancellation.
  const std::uint64_t first = guest->Bulk(bulk_in, 64);
  guest->Cancel(first);
  ASSERT_TRUE(guest->Pump([&] { return guest->bulk_.count(first) != 0; }));
  EXPECT_EQ(guest->bulk_[first].header.status, usb_redir_cancelled);

  // A second transfer on the same endpoint proves the cancel left it usable and that the cancelled
  // one took none of the later data.
  const std::uint64_t second = guest->Bulk(bulk_in, 64);
  CDataBuffer& reply = Buffer(16);
  std::memcpy(reply.Data(), "ok", 2);
  reply.SetWindow(0, 2);
  ASSERT_EQ(StartBulkIn(&reply), 0u);
  ASSERT_TRUE(guest->Pump([&] { return guest->bulk_.count(second) != 0; }));
  EXPECT_EQ(guest->bulk_[second].header.status, usb_redir_success);
  EXPECT_EQ(guest->bulk_[second].data, (std::vector<std::uint8_t>{'o', 'k'}));
}

TEST_F(UsbRedirBridge, InterruptInIsReceivedOnceStarted) {
  Bring();
  auto guest = ConfiguredGuest();
  const std::uint8_t interrupt_in = guest->FindEndpoint(usb_redir_type_interrupt, true);
  // Starting is a request with its own status reply; data only flows after it.
  const std::uint64_t id = guest->StartInterrupt(interrupt_in);
  ASSERT_TRUE(guest->Pump([&] { return guest->interrupt_status_.count(id) != 0; }));
  EXPECT_EQ(guest->interrupt_status_[id].status, usb_redir_success);

  CDataBuffer& note = Buffer(8);
  note.Data()[0] = 0x81;
  note.Data()[1] = 0x42;
  note.SetWindow(0, 2);
  // The device side writes 2 bytes on its interrupt IN with events suspended; they reach the guest
  // unasked, as an interrupt packet.
  ASSERT_EQ(WithEventsSuspended([&](std::uint32_t* s) { io_->StartWrite(kUsbKindInterruptIn, &note, s); }), 0u);
  ASSERT_TRUE(guest->Pump([&] { return !guest->interrupts_.empty(); }));
  EXPECT_EQ(guest->interrupts_[0].header.endpoint, interrupt_in);
  EXPECT_EQ(guest->interrupts_[0].header.status, usb_redir_success);
  EXPECT_EQ(guest->interrupts_[0].data, (std::vector<std::uint8_t>{0x81, 0x42}));

  // A start on an endpoint that is not an interrupt IN is refused.
  const std::uint64_t bad = guest->StartInterrupt(guest->FindEndpoint(usb_redir_type_bulk, true));
  ASSERT_TRUE(guest->Pump([&] { return guest->interrupt_status_.count(bad) != 0; }));
  EXPECT_EQ(guest->interrupt_status_[bad].status, usb_redir_inval);
}

TEST_F(UsbRedirBridge, PacketsForEndpointsTheDeviceDoesNotHaveAreRefused) {
  Bring();
  auto guest = ConfiguredGuest();
  // 0x8F is IN endpoint 15, which the device does not describe; the second packet uses bulk
  // framing on an interrupt endpoint.
  const std::uint64_t missing = guest->Bulk(0x8F, 64);
  const std::uint64_t wrong_type = guest->Bulk(guest->FindEndpoint(usb_redir_type_interrupt, true), 64);
  ASSERT_TRUE(guest->Pump([&] { return guest->bulk_.count(missing) != 0 && guest->bulk_.count(wrong_type) != 0; }));
  EXPECT_EQ(guest->bulk_[missing].header.status, usb_redir_inval);
  EXPECT_EQ(guest->bulk_[wrong_type].header.status, usb_redir_inval);
  // Refusals leave endpoint 0 working.
  EXPECT_EQ(guest->ControlWait(0x80, 6, 0x0100, 0, 18).header.status, usb_redir_success);
}

TEST_F(UsbRedirBridge, AGuestQueueingWithoutEndIsRefusedBeyondTheLimit) {
  Bring();
  auto guest = ConfiguredGuest();
  const std::uint8_t bulk_in = guest->FindEndpoint(usb_redir_type_bulk, true);
  // Nothing answers these: they wait on the endpoint; those past its 256 places are refused.
  std::vector<std::uint64_t> ids;
  // Only refused transfers are answered at once, so exactly 4 replies (ids 256 to 259) mark that
  // the first 256 are waiting.
  for (int i = 0; i < 260; ++i) ids.push_back(guest->Bulk(bulk_in, 64));
  ASSERT_TRUE(guest->Pump([&] { return guest->bulk_.size() == 4; }));
  for (std::size_t i = 256; i < ids.size(); ++i) {
    ASSERT_EQ(guest->bulk_.count(ids[i]), 1u) << i;
    EXPECT_EQ(guest->bulk_[ids[i]].header.status, usb_redir_ioerror);
  }
  EXPECT_TRUE(Logged("too many transfers"));
  // A full bulk queue does not block control requests.
  EXPECT_EQ(guest->ControlWait(0x80, 6, 0x0100, 0, 18).header.status, usb_redir_success);
  // Cancelling one makes room again; the first waiting transfer still gets the device's data.
  guest->Cancel(ids[255]);
  ASSERT_TRUE(guest->Pump([&] { return guest->bulk_.count(ids[255]) != 0; }));
  const std::uint64_t again = guest->Bulk(bulk_in, 64);
  CDataBuffer& reply = Buffer(8);
  reply.Data()[0] = 'x';
  reply.SetWindow(0, 1);
  ASSERT_EQ(StartBulkIn(&reply), 0u);
  // The queue is first in, first out: the device's single byte goes to ids[0], not to a later
  // transfer.
  ASSERT_TRUE(guest->Pump([&] { return guest->bulk_.count(ids[0]) != 0; }));
  EXPECT_EQ(guest->bulk_[ids[0]].data, std::vector<std::uint8_t>{'x'});
  EXPECT_EQ(guest->bulk_.count(again), 0u);  // queued, waiting its turn
}

TEST_F(UsbRedirBridge, GuestResetLeavesTheDeviceAddressedAndUnconfigured) {
  Bring();
  auto guest = ConfiguredGuest();
  // A reset has no reply; the get configuration after it shows its effect.
  guest->Reset();
  const std::uint64_t get = guest->GetConfiguration();
  ASSERT_TRUE(guest->Pump([&] { return guest->configuration_.count(get) != 0; }));
  EXPECT_EQ(guest->configuration_[get].status, usb_redir_success);
  EXPECT_EQ(guest->configuration_[get].configuration, 0);
  // The device keeps the address the bridge gave it, although the configuration dropped to 0.
  EXPECT_EQ(model_->Address(), sim::UsbRedirServer::kDeviceAddress);
  // Bulk needs a configuration again; after one it works.
  const std::uint64_t early = guest->Bulk(guest->FindEndpoint(usb_redir_type_bulk, true), 64);
  ASSERT_TRUE(guest->Pump([&] { return guest->bulk_.count(early) != 0; }));
  EXPECT_EQ(guest->bulk_[early].header.status, usb_redir_inval);
  const std::uint64_t set = guest->SetConfiguration(1);
  ASSERT_TRUE(guest->Pump([&] { return guest->configuration_.count(set) != 0; }));
  EXPECT_EQ(guest->configuration_[set].status, usb_redir_success);
  EXPECT_EQ(guest->configuration_[set].configuration, 1);
}

TEST_F(UsbRedirBridge, AGuestThatLeavesLetsTheNextOneInAndASecondAtOnceIsRefused) {
  Bring();
  {
    // The scope ends this guest's connection when the Guest is destroyed, before the next guest
    // connects.
    auto first = ConfiguredGuest();
    // While it is served, another connection is closed at once.
    const int second = ConnectLoopback(server_->Port());
    ASSERT_GE(second, 0);
    EXPECT_TRUE(ClosedByPeer(second));
    ::close(second);
    EXPECT_EQ(first->ControlWait(0x80, 6, 0x0100, 0, 18).header.status, usb_redir_success);
  }
  // The next guest waits until the server has logged the first session's end, so it is not refused
  // as a second one at once.
  ASSERT_TRUE(WaitFor([&] { return Logged("connection ended"); }));
  Guest next(server_->Port());
  ASSERT_TRUE(next.WaitConnected());
  EXPECT_EQ(next.ControlWait(0x80, 6, 0x0100, 0, 18).data.size(), 18u);
  // Two sessions and two announcements: the refused connection counts for neither, and each
  // session gets its own announcement.
  EXPECT_EQ(server_->Sessions(), 2u);
  EXPECT_EQ(server_->Announcements(), 2u);
}

TEST_F(UsbRedirBridge, FirmwareDetachIsADisconnectAndAttachAgainANewConnect) {
  Bring();
  Guest guest(server_->Port());
  ASSERT_TRUE(guest.WaitConnected());
  std::uint32_t s = 0;
  // The firmware drops the device; the guest must see a disconnect on the same connection.
  manager_->Disconnect(&s);
  ASSERT_EQ(s, 0u);
  ASSERT_TRUE(guest.Pump([&] { return guest.disconnects_ == 1; }));
  // The interface is removed and io_ cleared before Bring() runs again.
  manager_->RemoveInterface(io_, &s);
  io_ = nullptr;
  Bring();
  // 2 because connects_ also counts the first announcement.
  ASSERT_TRUE(guest.WaitConnected(2));
  EXPECT_EQ(guest.ControlWait(0x80, 6, 0x0100, 0, 18).data.size(), 18u);
}

TEST_F(UsbRedirBridge, ADeviceThatNoLongerAnswersAtItsAddressIsAnnouncedAgain) {
  Bring();
  Guest guest(server_->Port());
  ASSERT_TRUE(guest.WaitConnected());
  // The controller back at address 0 without the pull-up ever dropping (as after a detach and attach
  // too quick for the bridge to see): endpoint 0's silence tells the bridge.
  platform::regbus::Write8(hw::usbd::FUNC_ADDR_REG, 0);
  // The request sent to the old address fails with ioerror; the bridge then disconnects and
  // announces the device again.
  EXPECT_EQ(guest.ControlWait(0x80, 6, 0x0100, 0, 18).header.status, usb_redir_ioerror);
  ASSERT_TRUE(guest.Pump([&] { return guest.disconnects_ == 1 && guest.connects_ == 2; }));
  EXPECT_EQ(guest.ControlWait(0x80, 6, 0x0100, 0, 18).data.size(), 18u);
  EXPECT_TRUE(Logged("stopped answering"));
}

TEST_F(UsbRedirBridge, AGuestAttachedBeforeTheFirmwareSeesTheDeviceWhenItComes) {
  // The guest connects before Bring(): the hello arrives but no device is announced.
  Guest guest(server_->Port());
  ASSERT_TRUE(guest.Pump([&] { return guest.hello_; }));
  EXPECT_EQ(guest.connects_, 0u);
  Bring();
  // The announcement comes on the same connection once the device is up.
  ASSERT_TRUE(guest.WaitConnected());
  EXPECT_EQ(guest.connect_.product_id, 0x5678);
}

TEST_F(UsbRedirBridge, GarbageFromTheGuestClosesItsConnectionOnly) {
  Bring();
  const int fd = ConnectLoopback(server_->Port());
  ASSERT_GE(fd, 0);
  // A header with an unknown type and an absurd length, then noise.
  std::vector<std::uint8_t> junk(64, 0xEE);
  ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);
  // Other guests are still served after the bad connection is dropped.
  Guest guest(server_->Port());
  ASSERT_TRUE(guest.WaitConnected());
  EXPECT_EQ(guest.ControlWait(0x80, 6, 0x0100, 0, 18).data.size(), 18u);
}

// A peer that connects and never says hello is no guest: once its hello is overdue it is dropped,
// and the guest after it is served in full.
TEST_F(UsbRedirBridge, APeerThatNeverSaysHelloIsDroppedAndTheNextGuestIsServed) {
  Bring();
  const int silent = ConnectLoopback(server_->Port());
  ASSERT_GE(silent, 0);
  // The server's hello timeout has to end within ClosedByPeer's deadline for this to hold.
  EXPECT_TRUE(ClosedByPeer(silent));
  ::close(silent);
  EXPECT_TRUE(Logged("no hello from the guest"));
  Guest guest(server_->Port());
  ASSERT_TRUE(guest.WaitConnected());
  EXPECT_EQ(guest.ControlWait(0x80, 6, 0x0100, 0, 18).data.size(), 18u);
  // Here the silent peer counts as a session, along with the guest.
  EXPECT_EQ(server_->Sessions(), 2u);
}

#endif  // TORVEX_HAVE_USBREDIR

TEST(UsbRedirServer, ReportsWhetherItIsBuiltIn) {
  // Without the library the whole usbredir suite above is left out and this test is skipped.
  if (!sim::UsbRedirServer::Available()) {
    GTEST_SKIP() << "built without libusbredirparser (Debian: libusbredirparser-dev)";
  }
  sim::Gpio gpio;
  // Without a device controller mapped the server still listens and stops cleanly.
  platform::regbus::Map(sim::Gpio::kBase, sim::Gpio::kSize, &gpio);
  {
    sim::UsbDeviceController model(gpio);
    sim::UsbRedirServer server(model, [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(server.Start(0, &error)) << error;
    EXPECT_NE(server.Port(), 0);
    // A second server on a port already taken fails to start and says why in error.
    sim::UsbRedirServer twice(model, [](const std::string&) {});
    EXPECT_FALSE(twice.Start(server.Port(), &error));
    EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
    // Stop is called twice; the second call must be harmless, and destruction at the end of the
    // scope follows.
    server.Stop();
    server.Stop();
  }
  // The mapping is removed only after the scope has destroyed the model and both servers.
  platform::regbus::Unmap(&gpio);
}

}  // namespace
}  // namespace torvex_test
