// TCP front of the VXI-11 server: the core channel's listening socket, its registration with the
// portmapper (or the built-in portmapper when none answers), and the listener thread that gives every
// accepted connection its CInstrumentServer.
//
// At most `max_connections` connections are served at once (each has two threads, the core channel's
// and the abort channel's), so the admitted clients and the rest of the firmware keep their share
// however many clients knock. When every place is taken, a new connection takes the place of the one
// that holds no link, is not in a call and has been quiet longest; when every connection holds a link
// (or is in a call), the new one is closed at once. A connection without a link that sends nothing for
// `idle_connection_ms` is closed in any case, so idle connections and sessions a program leaked without
// a link do not keep clients out.
//
// The ports it listens on are announced to the board (platform/board_state.h) once it runs; when it
// cannot run, Failure() says why.
#pragma once

#include <cstdint>
#include <string>

#include "engine/COSListenSocket.h"
#include "engine/COSMutex.h"
#include "engine/COSThread.h"
#include "vxi11/CVxi11CoreChannel.h"

class CInstrumentServer;
class CMiniPortMapper;
class CPortMapperClient;
struct CVxi11LinkOperations;

struct CVxi11ServerOptions {
  static constexpr std::uint32_t kDefaultMaxConnections = 32;

  // Address the core channel, the abort channels and the built-in portmapper listen on (host order):
  // loopback unless configured otherwise (0 is every address of the host).
  std::uint32_t listen_address = 0x7F000001;
  // The portmapper asked, and the port the built-in one serves on (0: an ephemeral port, for tests).
  std::uint16_t portmapper_port = 111;
  // How long a TCP connection of the built-in portmapper may take to deliver each call.
  std::uint32_t portmapper_receive_timeout_ms = 1000;
  // How long a reply of the core or abort channel may wait for the client to make room for it.
  std::uint32_t reply_send_timeout_ms = 2000;
  // Connections served at once.
  std::uint32_t max_connections = kDefaultMaxConnections;
  // How long a connection without a link may stay without sending a call (COSSocket::kNoTimeout: for
  // ever).
  std::uint32_t idle_connection_ms = CVxi11CoreChannel::kDefaultIdleTimeoutMs;
  const CVxi11LinkOperations* operations = nullptr;
};

class CInstrumentServerManager : public COSThread {
 public:
  explicit CInstrumentServerManager(const CVxi11ServerOptions& options);
  ~CInstrumentServerManager() override;

  bool IsFailed() override { return failed_ != 0; }
  // Why the construction failed, in words (empty when it did not).
  const std::string& Failure() const { return failure_; }
  std::uint16_t GetPort() const { return listen_.GetPort(); }
  // The built-in portmapper, null when a system portmapper took the registration.
  CMiniPortMapper* MiniPortMapper() const { return mini_; }

  void AddServer(CInstrumentServer* server, std::uint32_t* status);
  void MarkServerFinished(CInstrumentServer* server, std::uint32_t* status);

 protected:
  void Run() override;

 private:
  struct Entry {
    std::uint8_t alive;
    CInstrumentServer* server;
    Entry* next;
  };

  void Register(std::uint32_t* status);
  // Stops and deletes the connections that have ended; returns how many are still served.
  std::uint32_t Reap();
  // Every place is taken: ends the connection without a link, not in a call, quiet longest, and
  // returns true once its place is free; false when every connection holds a link or is in a call.
  bool FreeAPlace();

  std::uint8_t failed_ = 1;
  bool constructed_ = false;
  std::string failure_;
  CVxi11ServerOptions options_;
  COSListenSocket listen_;
  CPortMapperClient* portmapper_ = nullptr;
  CMiniPortMapper* mini_ = nullptr;
  COSMutex* mutex_ = nullptr;
  Entry* servers_ = nullptr;
};
