/*
 * Start and stop hooks for the instrument-server manager: each start copies the options last given
 * to Vxi11SetServerOptions under one mutex, adds the link-table operations, and records why it
 * failed (or "" on success) under that same mutex for Vxi11ServerStartFailure.
 */
#include "vxi11/Vxi11ServerHooks.h"

#include <mutex>
#include <new>

#include "vxi11/CInstrumentServer.h"
#include "vxi11/CVxi11LinkManager.h"

namespace {

std::mutex g_options_mutex;
CVxi11ServerOptions g_options;
std::string g_start_failure;  // under g_options_mutex

void NoteStartFailure(const std::string& failure) {
  std::lock_guard<std::mutex> lock(g_options_mutex);
  g_start_failure = failure;
}

void* StartServer(std::uint32_t* status) {
  CVxi11ServerOptions options;
  {
    std::lock_guard<std::mutex> lock(g_options_mutex);
    options = g_options;
  }
  // Set after the copy, so stored options can never choose other link operations.
  options.operations = Vxi11LinkTableOperations();
  auto* manager = new (std::nothrow) CInstrumentServerManager(options);
  if (manager == nullptr) {
    NoteStartFailure("out of memory");
    *status = 5;
    return nullptr;
  }
  // A manager that failed to start is deleted here and its failure text kept; the caller gets
  // status 8 and no server.
  if (manager->IsFailed()) {
    NoteStartFailure(manager->Failure());
    delete manager;
    *status = 8;
    return nullptr;
  }
  NoteStartFailure("");
  *status = 0;
  return manager;
}

// Takes the pointer StartServer returned; deleting a null one does nothing.
void StopServer(void* server) { delete static_cast<CInstrumentServerManager*>(server); }

const Vxi11ServerHooks kServerHooks = {StartServer, StopServer};

}  // namespace

void Vxi11SetServerOptions(const CVxi11ServerOptions& options) {
  std::lock_guard<std::mutex> lock(g_options_mutex);
  g_options = options;
}

const Vxi11ServerHooks* Vxi11InstrumentServerHooks() { return &kServerHooks; }

std::string Vxi11ServerStartFailure() {
  std::lock_guard<std::mutex> lock(g_options_mutex);
  return g_start_failure;
}
