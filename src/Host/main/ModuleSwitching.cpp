/*
 * Starts and stops the TCP/IP (VXI-11) and USB SCPI host objects and the NBNS name server when
 * parameter-tree nodes change. Each subscriber callback filters for value changes of its own node
 * and hands an evaluation to RunSwitch. RunSwitch runs it under one recursive lock and, on the
 * parser thread, queues it until the current message ends. An evaluation compares the wanted state
 * read from the tree with the host-object pointer published in a tree node, then creates and
 * publishes, or unpublishes and deletes. Plug-in and name-server calls go through a replaceable
 * service table.
 */
#include "main/ModuleSwitching.h"

#include <cstdio>
#include <functional>

#include "core/CLogger.h"
#include "core/CRecursiveMutex.h"
#include "engine/DoVovuriEngine.h"
#include "host/CTorvexHost.h"
#include "host/CTorvexHostEthernet.h"
#include "host/CTorvexHostParser.h"
#include "host/CTorvexHostUsb.h"
#include "netservices/NetworkConfiguration.h"
#include "netservices/nbns.h"
#include "status/CScpiStatus.h"
#include "tree/BoundParameterNodes.h"
#include "tree/CParameterNode.h"
#include "vxi11/Vxi11ServerHooks.h"

namespace Torvex {

namespace {

// The comment the name server announces with the host name.
constexpr const char* kNbnsComment = "Brenvold Torvex";

// USB device options handed to the USB host object: maximum power (in 2 mA units) and the option word.
constexpr std::uint8_t kUsbMaxPower = 50;
constexpr std::uint8_t kUsbOption = 1;

// Thin forwarders, so the default service table holds plain function pointers to the name-server
// calls.
std::uint8_t DefaultNbnsStart(const std::string& host, const std::string& workgroup, const std::string& comment) {
  return nbns_start(host, workgroup, comment);
}
std::uint8_t DefaultNbnsStop() { return nbns_stop(); }
bool DefaultNbnsRunning() { return nbns_running(); }

// Aggregate-initialised, so the entries must follow ModuleSwitchServices' member order: VXI-11
// start and stop, USB start and stop, NBNS start, stop and running, then the network-thread start.
const ModuleSwitchServices kDefaultServices = {
    DoVovuriStartVxi11Plugin, DoVovuriStopVxi11Plugin, DoVovuriStartUsbPlugin, DoVovuriStopUsbPlugin,
    DefaultNbnsStart,         DefaultNbnsStop,         DefaultNbnsRunning,     StartNetworkThread,
};

// SetModuleSwitchServices maps null back to the default table, so this pointer is never null.
const ModuleSwitchServices* g_Services = &kDefaultServices;

// Serialises every evaluation of the three switches (re-entrant: OnEthernetActiveChanged runs two).
CRecursiveMutex& SwitchLock() {
  // A function-local static is constructed on first use, which C++11 makes thread-safe.
  static CRecursiveMutex lock;
  return lock;
}

// An unbound node reads as false, empty, 0 or null, and writes to it are ignored, so an unbound
// switch reads as off.
bool ReadBoolean(CParameterNode* node) { return node != nullptr && node->GetBooleanAttribute(eAttrValue); }
std::string ReadString(CParameterNode* node) { return node != nullptr ? node->GetStringAttribute(eAttrValue) : ""; }
std::int32_t ReadInt32(CParameterNode* node) { return node != nullptr ? node->GetInt32Attribute(eAttrValue) : 0; }
void* ReadPointer(CParameterNode* node) { return node != nullptr ? node->GetPointerAttribute(eAttrValue) : nullptr; }
void WriteBoolean(CParameterNode* node, bool value) {
  if (node != nullptr) node->SetBooleanAttribute(eAttrValue, value);
}
void WritePointer(CParameterNode* node, void* value) {
  if (node != nullptr) node->SetPointerAttribute(eAttrValue, value);
}

CTorvexHostParser* Parser() { return static_cast<CTorvexHostParser*>(ReadPointer(g_node_host_if_scpi_parser_object)); }

// Runs one evaluation under the switch lock; on the parser thread, after the current program message.
void RunSwitch(void (*evaluate)()) {
  // Only the function pointer is captured, so the closure can be queued and run after this call
  // returns.
  auto locked = [evaluate] {
    SwitchLock().Lock();
    evaluate();
    SwitchLock().Unlock();
  };
  CTorvexHostParser* parser = Parser();
  if (parser != nullptr && parser->OnParserThread()) {
    parser->RunAfterMessage(locked);
    return;
  }
  locked();
}

// Deletes a host object once the parser has let go of it (its queued messages dropped, its message
// finished). The evaluations never run in the middle of a message on the parser thread, so this never
// has to put the deletion off.
void DeleteHostObject(CTorvexHost* host) {
  auto destroy = [host] {
    if (host->Kind() == kHostKindUsb) {
      auto* usb = static_cast<CTorvexHostUsb*>(host);
      usb->Close();
      delete usb;
    } else {
      auto* ethernet = static_cast<CTorvexHostEthernet*>(host);
      ethernet->Close();
      delete ethernet;
    }
  };
  // DestroyClient decides when `destroy` runs; the lambda casts by Kind to the concrete type
  // before Close and delete.
  CTorvexHostParser* parser = &host->Parser();
  parser->DestroyClient(host, destroy);
}

void EvaluateTcpIpModule() {
  // Both the active interface and the VXI-11 setting are needed; either one off stops the module.
  const bool wanted =
      ReadBoolean(g_node_host_if_communication_ethernet_active) && ReadBoolean(g_node_comm_parms_vxi11_enabled);
  auto* object = static_cast<CTorvexHost*>(ReadPointer(g_node_host_if_communication_vxi11_object));
  if (!wanted && object != nullptr) {
    g_Logger.Printf("Stopping TCP/IP SCPI module.\n");
    // Unpublished first, so no reader of the value finds an object being deleted.
    WritePointer(g_node_host_if_communication_vxi11_object, nullptr);
    DeleteHostObject(object);
    // The plug-in is stopped only after the host object has been handed over for deletion.
    g_Services->stopVxi11Plugin();
  } else if (wanted && object == nullptr) {
    g_Logger.Printf("Starting the TCP/IP SCPI module\n");
    // A failed plug-in start is only logged: the host object is still created and published, so
    // later evaluations see an object and do not retry the start.
    if (g_Services->startVxi11Plugin() != 0) {
      const std::string why = Vxi11ServerStartFailure();
      g_Logger.Printf("VXI-11 server not started: %s\n", why.empty() ? "the plug-in did not start" : why.c_str());
    }
    CTorvexHost* host = new CTorvexHostEthernet(Parser(), &g_ScpiStatusTemplate);
    WritePointer(g_node_host_if_communication_vxi11_object, host);
  }
}

void EvaluateUsbModule() {
  const bool enabled = ReadBoolean(g_node_comm_parms_usbtmc_enabled);
  auto* object = static_cast<CTorvexHost*>(ReadPointer(g_node_host_if_communication_usbtmc_object));
  if (!enabled && object != nullptr) {
    g_Logger.Printf("Stopping USB SCPI module.\n");
    WritePointer(g_node_host_if_communication_usbtmc_object, nullptr);
    DeleteHostObject(object);
    g_Services->stopUsbPlugin();
  } else if (enabled && object == nullptr) {
    g_Logger.Printf("Starting the USB SCPI module\n");
    g_Services->startUsbPlugin();
    // Zero-padded to seven digits, e.g. 4321 gives "0004321"; the casts below keep the low 16 bits
    // of each identifier.
    const std::string serial = UsbSerialText(ReadInt32(g_node_system_serial_no));
    const auto vendorId = static_cast<std::uint16_t>(ReadInt32(g_node_system_usb_vendor_id));
    const auto productId = static_cast<std::uint16_t>(ReadInt32(g_node_system_usb_product_id));
    const auto release = static_cast<std::uint16_t>(ReadInt32(g_node_system_usb_version_bcd));
    const std::string manufacturer = ReadString(g_node_system_manufacturer);
    const std::string model = ReadString(g_node_system_model);
    CTorvexHost* host =
        new CTorvexHostUsb(Parser(), &g_ScpiStatusTemplate, vendorId, productId, release, manufacturer.c_str(),
                           model.c_str(), serial.c_str(), nullptr, nullptr, kUsbMaxPower, kUsbOption);
    WritePointer(g_node_host_if_communication_usbtmc_object, host);
  }
}

void EvaluateNbns() {
  // A server whose name was refused keeps running with nbns_active false: stop it all the same, so a
  // server never outlives the interface or the setting that wanted it.
  if (ReadBoolean(g_node_host_if_communication_nbns_active) || g_Services->nbnsRunning()) {
    g_Logger.Printf("Stopping NBNS...\n");
    g_Services->nbnsStop();
    WriteBoolean(g_node_host_if_communication_nbns_active, false);
  }
  if (ReadBoolean(g_node_host_if_communication_ethernet_active) && ReadBoolean(g_node_comm_parms_nbns_enabled)) {
    const std::string host = ReadString(g_node_comm_parms_ethernet_id);
    const std::string workgroup = ReadString(g_node_comm_parms_ethernet_domain);
    g_Logger.Printf("Starting NBNS: host = %s, domain = %s, comment = %s\n", host.c_str(), workgroup.c_str(),
                    kNbnsComment);
    // Only status 0 marks the server active; any other status leaves nbns_active false, and a
    // server left running is stopped by the next evaluation through nbnsRunning.
    const std::uint8_t status = g_Services->nbnsStart(host, workgroup, kNbnsComment);
    if (status == kNbnsStartFailed) {
      const std::string why = nbns_start_failure();
      g_Logger.Printf("NBNS not started: %s\n", why.empty() ? "its sockets could not be opened" : why.c_str());
    }
    WriteBoolean(g_node_host_if_communication_nbns_active, status == 0);
  }
}

// TCP/IP first, then NBNS, both in one locked evaluation; the recursive lock lets both read
// ethernet_active consistently.
void EvaluateTcpIpModuleAndNbns() {
  EvaluateTcpIpModule();
  EvaluateNbns();
}

}  // namespace

void SetModuleSwitchServices(const ModuleSwitchServices* services) {
  g_Services = services != nullptr ? services : &kDefaultServices;
}

std::string UsbSerialText(std::int32_t serialNumber) {
  // Sixteen bytes hold any int32 with sign; a negative number pads after the sign, e.g. -5 gives
  // "-000005".
  char text[16];
  std::snprintf(text, sizeof text, "%07d", serialNumber);
  return text;
}

void OnEthernetEnabledChanged(CParameterNode* node, int kind, void* /*context*/) {
  // Acts only on value changes of this exact node; other attributes or nodes are ignored.
  if (kind != eAttrValue || node != g_node_comm_parms_ethernet_enabled) return;
  // Enabling Ethernet only starts the network thread; the modules follow ethernet_active through
  // OnEthernetActiveChanged.
  g_Services->startNetworkThread();
}

void OnEthernetActiveChanged(CParameterNode* node, int kind, void* /*context*/) {
  if (kind != eAttrValue || node != g_node_host_if_communication_ethernet_active) return;
  RunSwitch(EvaluateTcpIpModuleAndNbns);
}

void StartStopTcpIpScpiModule(CParameterNode* node, int kind, void* /*context*/) {
  if (kind != eAttrValue || node != g_node_comm_parms_vxi11_enabled) return;
  RunSwitch(EvaluateTcpIpModule);
}

void StartStopUsbScpiModule(CParameterNode* node, int kind, void* /*context*/) {
  if (kind != eAttrValue || node != g_node_comm_parms_usbtmc_enabled) return;
  RunSwitch(EvaluateUsbModule);
}

// Node and kind are ignored, so any change on a subscribed node re-evaluates NBNS, which stops a
// running server before deciding whether to restart it.
void StartStopNbns(CParameterNode* /*node*/, int /*kind*/, void* /*context*/) { RunSwitch(EvaluateNbns); }

}  // namespace Torvex
