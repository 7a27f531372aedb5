/*
 * Runs the TCP front of the VXI-11 server. The constructor creates the mutex and the portmapper
 * client, then the listening socket on a system-chosen port, then the listener thread, and only
 * then registers that port. Register falls back to a built-in portmapper when none answers, and
 * failure_ keeps the reason for whichever step failed. The listener thread accepts connections,
 * reaps ended ones and makes room when full. It gives each accepted connection a
 * CInstrumentServer. Each server adds itself to the mutex-guarded list and marks itself finished
 * from its own thread. Servers are deleted only by the listener and the destructor.
 */
#include "vxi11/CInstrumentServerManager.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <new>

#include "engine/COSSocket.h"
#include "platform/board_state.h"
#include "platform/net.h"
#include "vxi11/CInstrumentServer.h"
#include "vxi11/CVxi11Backoff.h"
#include "vxi11/CMiniPortMapper.h"
#include "vxi11/CPortMapperClient.h"
#include "vxi11/Vxi11Rpc.h"
#include "vxi11/Vxi11Status.h"

namespace {

// The IP protocol number of TCP, as portmapper mappings name it.
constexpr std::uint32_t kProtocolTcp = 6;
constexpr std::uint32_t kLoopback = 0x7F000001;

// "a.b.c.d:port" of an address and port in host order.
std::string AddressText(std::uint32_t address, std::uint16_t port) {
  // Sixteen bytes hold the longest dotted quad, fifteen characters, plus its terminator.
  char dotted[16];
  platform::net::AddressText(htonl(address), dotted);
  return std::string(dotted) + ":" + std::to_string(port);
}

// True when something accepts connections on the port (a live server holds the registration).
bool PortAnswers(std::uint32_t address, std::uint16_t port) {
  COSSocket probe;
  std::uint32_t status = 0;
  probe.CreateTcp(&status);
  // The connect is tried only when the socket was created; a failure of either step yields false.
  if (status == 0) probe.Connect(address, port, 1000, &status);
  probe.Close();
  return status == 0;
}

}  // namespace

CInstrumentServerManager::CInstrumentServerManager(const CVxi11ServerOptions& options) : options_(options) {
  // Preset so each early return below reports it; a missing operations table returns with this
  // text too.
  failure_ = "out of resources";
  if (options_.operations == nullptr) return;
  mutex_ = new (std::nothrow) COSMutex;
  if (mutex_ == nullptr) return;
  mutex_->Init();
  if (mutex_->IsFailed()) return;
  portmapper_ = new (std::nothrow) CPortMapperClient(kLoopback, options_.portmapper_port);
  if (portmapper_ == nullptr) return;
  std::uint32_t status = 0;
  listen_.CreateTcp(&status);
  // Port 0 lets the system pick the port; clients learn it from the portmapper registration.
  if (status == 0) listen_.BindAndListen(0, &status, options_.listen_address);
  if (status != 0) {
    // errno is saved at once, before building the message can change it.
    const int error = errno;
    failure_ =
        "the core channel cannot listen on " + AddressText(options_.listen_address, 0) + ": " + std::strerror(error);
    listen_.Close();
    return;
  }
  // The listener runs before registration. If Register fails, the destructor still stops it,
  // because it tests the thread state, not constructed_.
  Start(15, &status);
  if (status != 0) {
    failure_ = "the listener thread did not start";
    listen_.Close();
    return;
  }
  Register(&status);
  if (status != 0) return;
  failure_.clear();
  // Set only after a successful registration, so the destructor unsets only a mapping this object
  // made.
  constructed_ = true;
  failed_ = 0;
  platform::board::AnnounceListening("vxi11 core channel", listen_.address, listen_.GetPort());
  if (mini_ != nullptr) {
    platform::board::AnnounceListening("portmapper", options_.listen_address, mini_->TcpPort());
  } else {
    platform::board::AnnounceListening("portmapper", kLoopback, options_.portmapper_port);
  }
}

void CInstrumentServerManager::Register(std::uint32_t* status) {
  const std::uint16_t port = listen_.GetPort();
  const std::string portmapper = AddressText(kLoopback, options_.portmapper_port);
  // Asks for the TCP mapping of the core program, version 1.
  const std::uint16_t registered = PortMapperGetPort(portmapper_, kVxi11CoreProgram, 1, kProtocolTcp, status);
  if (*status == kVxi11StatusPortMapperNotPresent) {
    // No portmapper answers, so a built-in one serves this port; FailedSocket names the socket
    // that could not listen.
    mini_ = new (std::nothrow) CMiniPortMapper(port, status, options_.portmapper_port, options_.listen_address,
                                               options_.portmapper_receive_timeout_ms);
    if (mini_ == nullptr) {
      *status = kStatusOutOfMemory;
    } else if (*status != 0 && mini_->FailedSocket() != nullptr) {
      failure_ = std::string("the built-in portmapper cannot listen on ") + mini_->FailedSocket() + " " +
                 AddressText(options_.listen_address, options_.portmapper_port) + ": " +
                 std::strerror(mini_->FailedErrno());
    } else if (*status != 0) {
      failure_ = "the built-in portmapper did not start";
    }
    return;
  }
  if (*status != 0) {
    failure_ = "the portmapper on " + portmapper + " gave no valid answer";
    return;
  }
  // A registration whose port accepts no connection was left behind by a server that has gone.
  if (registered != 0 && PortAnswers(kLoopback, registered)) {
    failure_ = "another VXI-11 server (port " + std::to_string(registered) + ") is registered with the portmapper on " +
               portmapper;
    *status = kStatusInterfaceAlreadyBound;
    return;
  }
  // Any old mapping is removed before setting this port.
  PortMapperUnset(portmapper_, kVxi11CoreProgram, 1, port, status);
  if (*status == 0) PortMapperSet(portmapper_, kVxi11CoreProgram, 1, kProtocolTcp, port, status);
  if (*status != 0) failure_ = "the portmapper on " + portmapper + " refused the registration";
}

CInstrumentServerManager::~CInstrumentServerManager() {
  if (constructed_) {
    // With the built-in portmapper there is nothing to unset; deleting it below ends its
    // registration.
    if (mini_ == nullptr) {
      std::uint32_t status = 0;
      PortMapperUnset(portmapper_, kVxi11CoreProgram, 1, listen_.GetPort(), &status);
    }
  }
  delete mini_;
  mini_ = nullptr;
  if (GetState() == kStateRunning) {
    SetState(kStateStopRequested);
    // Shutdown wakes the blocked accept so the thread sees the stop request before Join.
    listen_.Shutdown();
    Join();
  }
  listen_.Close();
  // The list is taken whole under the mutex: connections still running may mark themselves
  // finished meanwhile, and find nothing.
  Entry* servers = nullptr;
  if (mutex_ != nullptr && !mutex_->IsFailed()) {
    std::uint32_t status = 0;
    mutex_->Lock(&status);
    servers = servers_;
    servers_ = nullptr;
    mutex_->Unlock();
  }
  while (servers != nullptr) {
    Entry* entry = servers;
    servers = entry->next;
    // Stop joins each connection's thread before it is deleted.
    entry->server->Stop();
    delete entry->server;
    delete entry;
  }
  if (mutex_ != nullptr) {
    if (!mutex_->IsFailed()) mutex_->Destroy();
    delete mutex_;
  }
  delete portmapper_;
}

void CInstrumentServerManager::Run() {
  SetState(kStateRunning);
  SignalStarted();
  CVxi11Backoff backoff;
  const auto stopping = [this] { return GetState() == kStateStopRequested; };
  for (;;) {
    COSSocket accepted;
    // The listener ends when Accept returns false; Accept is given the stop test.
    if (!backoff.Accept(&listen_, stopping, &accepted)) return;
    // With every place taken by a connection that holds a link or is in a call, the new one is
    // refused: closed before anything is made for it.
    if (Reap() >= options_.max_connections && !FreeAPlace()) {
      accepted.Close();
      continue;
    }
    // The server adds itself to the list from its own thread; one that failed is deleted here and
    // never enters the list.
    CInstrumentServer* server = new (std::nothrow) CInstrumentServer(
        accepted, this, options_.operations, options_.reply_send_timeout_ms, options_.idle_connection_ms);
    if (server == nullptr) {
      accepted.Close();
    } else if (server->IsFailed()) {
      delete server;  // closes the connection
    }
  }
}

std::uint32_t CInstrumentServerManager::Reap() {
  std::uint32_t status = 0;
  std::uint32_t alive = 0;
  mutex_->Lock(&status);
  Entry** link = &servers_;
  while (*link != nullptr) {
    Entry* entry = *link;
    // An entry with alive 0 has finished Run, including MarkServerFinished, so Stop joins without
    // waiting on this mutex.
    if (entry->alive == 0) {
      *link = entry->next;
      entry->server->Stop();
      delete entry->server;
      delete entry;
    } else {
      ++alive;
      link = &entry->next;
    }
  }
  mutex_->Unlock();
  return alive;
}

bool CInstrumentServerManager::FreeAPlace() {
  CInstrumentServer* quietest = nullptr;
  std::uint32_t status = 0;
  mutex_->Lock(&status);
  for (Entry* entry = servers_; entry != nullptr; entry = entry->next) {
    CInstrumentServer* server = entry->server;
    // Dead entries and connections that hold a link or are in a call are never chosen.
    if (entry->alive == 0 || server->HoldsLinks() || server->InCall()) continue;
    // The smallest quiet-since time is the connection that has been quiet longest.
    if (quietest == nullptr || server->QuietSinceUs() < quietest->QuietSinceUs()) quietest = server;
  }
  // Unlocked before Stop: the joined thread's Run ends in MarkServerFinished, which needs this
  // mutex.
  mutex_->Unlock();
  if (quietest == nullptr) return false;
  // Its thread ends (a call that came meanwhile ends with the connection) and marks it finished;
  // only this thread deletes servers, so it stays valid until then.
  quietest->Stop();
  // Reap deletes the stopped server now that it is marked finished.
  Reap();
  return true;
}

void CInstrumentServerManager::AddServer(CInstrumentServer* server, std::uint32_t* status) {
  // A new entry starts alive and is pushed at the front of the list.
  Entry* entry = new (std::nothrow) Entry{1, server, nullptr};
  if (entry == nullptr) {
    *status = kStatusOutOfMemory;
    return;
  }
  std::uint32_t lock_status = 0;
  mutex_->Lock(&lock_status);
  entry->next = servers_;
  servers_ = entry;
  mutex_->Unlock();
  *status = 0;
}

void CInstrumentServerManager::MarkServerFinished(CInstrumentServer* server, std::uint32_t* status) {
  std::uint32_t lock_status = 0;
  mutex_->Lock(&lock_status);
  for (Entry* entry = servers_; entry != nullptr; entry = entry->next) {
    // The entry is only flagged; deletion is left to Reap or the destructor. A server absent from
    // the list, as after the destructor took it, finds nothing.
    if (entry->server == server) entry->alive = 0;
  }
  mutex_->Unlock();
  *status = 0;
}
