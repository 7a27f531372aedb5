// The acquisition thread's body and system flow, the DSP command exchanges, the module's public
// operations and the unit's static objects (see CTorvexHostAcquisition.h).
#include "acquisition/CTorvexHostAcquisition.h"

#include <sys/select.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "acquisition/AcqFlowSupport.h"
#include "acquisition/CEventRegister.h"
#include "acquisition/CIntermediateResults.h"
#include "acquisition/CResultsStore.h"
#include "acquisition/CTorvexDSP.h"
#include "acquisition/CTorvexException.h"
#include "acquisition/DspProtocol.h"
#include "core/CLogger.h"
#include "core/CRecursiveMutex.h"
#include "drivers/dsp_hpi.h"
#include "peripherals/UnitConversion.h"
#include "platform/io.h"
#include "status/CScpiStatus.h"
#include "status/ScpiStatusBitRows.h"
#include "system/CTorvexPower.h"
#include "tree/BoundParameterNodes.h"
#include "tree/CParameterNode.h"

namespace Torvex {

// --- the unit's static objects, in construction order ---------------------------------------------------

namespace {

// The reply semaphores of the two requests that wait, and the answer each requester returns.
cyg_sem_t s_InitiateSemaphore;
// ReleaseRequester recognises the two waiting requests by the address of their semaphore. Handed
// this one, it stores the answer in s_AbortAnswer before it posts.
cyg_sem_t s_AbortSemaphore;
// Each answer is written before its semaphore is posted, so the woken requester reads it
// afterwards. Each requester resets its answer to kAcqNotStarted before it sends, so a request
// that is drained without a reply reads that value.
std::atomic<std::int32_t> s_InitiateAnswer{0};
std::atomic<std::int32_t> s_AbortAnswer{0};

// Stop of the thread (program exit) and its end.
std::atomic<bool> s_Stopping{false};
// Set only once, by the compare-exchange in StartAcquisitionModule. StopAcquisitionModule returns
// at once while it is false, so the teardown at exit does nothing if the thread never ran.
std::atomic<bool> s_ThreadStarted{false};
// Posted by ThreadMain's EndSignal on every way out, including the early returns after a failed
// set-up. StopAcquisitionModule waits on it.
cyg_sem_t s_ThreadEnded;

// Seen flags of the two start-up waits.
std::atomic<bool> s_DspStartedSeen{false};
// The start semaphores are posted, not broadcast: the first waiter consumes the post and records
// it here. Later callers then return at once instead of waiting for a post that will not come
// again.
std::atomic<bool> s_AcqStartedSeen{false};

// Every counter starts at 0, so each wait blocks until the matching post.
struct UnitSemaphores {
  UnitSemaphores() {
    cyg_semaphore_init(&g_DspStartedSemaphore, 0);
    cyg_semaphore_init(&g_AcqStartedSemaphore, 0);
    cyg_semaphore_init(&s_InitiateSemaphore, 0);
    cyg_semaphore_init(&s_AbortSemaphore, 0);
    cyg_semaphore_init(&s_ThreadEnded, 0);
    cyg_mutex_init(&g_SearchProgressMutex);
  }
  // The semaphores and the mutex are not destroyed: a requester may still wait on one while the
  // program exits.
};

}  // namespace

cyg_sem_t g_DspStartedSemaphore;
cyg_sem_t g_AcqStartedSemaphore;
cyg_mutex_t g_SearchProgressMutex;
namespace {
// Defined after the semaphores and the mutex it initialises, and before the thread object and the
// mailboxes. Within this unit's ordered initialisation, they are ready before anything below is
// built.
UnitSemaphores s_UnitSemaphores;
}  // namespace

CTorvexHostAcquisition g_HostAcquisition;
CMailBox<CTorvexHostAcquisition::AbortMsg> g_AbortMailBox("/dev/pipeHostAcqAbort");
CMailBox<CTorvexHostAcquisition::PipeMsg> g_CommandMailBox("/dev/pipeHostAcqMsg");
CDspIntr g_DspIntr(CTorvexDSP::GetDeviceName());
std::vector<CTorvexChannel> g_AcqChannelList;
// Guarded by g_SearchProgressMutex; InitiateTrigger resets it to 0 under that mutex.
std::uint16_t g_SearchProgress = 0;
CIntermediateResults g_IntermediateResults;
CResultsStore g_ResultsStore(3);

// Set by SystemFlow once the DSP has booted and both version checks have passed. Serving() needs
// it together with g_AcqServing.
std::atomic<bool> g_AcqStarted{false};
std::atomic<bool> g_AcqStartupChecksPassed{false};
std::atomic<bool> g_DspVersionAccepted{false};
// Cleared at the start of each SystemFlow pass and when the thread ends, so requests are refused
// while the DSP reloads.
std::atomic<bool> g_AcqServing{false};
// Set when an initiate is taken and cleared when the run ends. It refuses a second initiate,
// trigger-out and external-reference changes, and it gates bus triggers.
std::atomic<bool> g_TriggerActive{false};
// A failed measurement stores its code here. While it is non-zero, a run does not continue into
// continuous initiation. InitiateTrigger and Reset set it back to 0.
std::atomic<std::int32_t> g_LastAcqError{0};
std::atomic<CScpiStatus*> g_InitiatingClientStatus{nullptr};
// Held while the initiating client is replaced, forgotten or given an error, so that a client being
// destroyed is never reached after ForgetClient returns.
static std::mutex g_InitiatingClientLock;
// In Hz; 0 means no expected frequency. AcquisitionFlow reads it once at the start of each
// acquisition.
std::atomic<double> g_ExpectedFrequencyHz{0.0};

namespace {

// Built last, torn down first: a started thread is stopped while the mailboxes it waits on are open.
struct UnitTeardown {
  // Static objects are destroyed in reverse order, so this runs before the mailboxes and the DSP
  // interrupt device above are destroyed.
  ~UnitTeardown() { StopAcquisitionModule(); }
};
UnitTeardown s_UnitTeardown;

// Accepted versions, lowest and highest (major, minor).
struct Version {
  std::uint16_t major;
  std::uint16_t minor;
};
// The lowest and highest are equal, so only DSP 2.4 and CPLD 1.8 are accepted; 2.5 or 2.3 are
// rejected.
constexpr Version kDspLowest{2, 4};
constexpr Version kDspHighest{2, 4};
constexpr Version kCpldLowest{1, 8};
constexpr Version kCpldHighest{1, 8};

// Compares major first, then minor: against 2.4, 2.3 is below and so is 1.9, since its major is
// smaller whatever its minor.
bool Below(std::uint16_t major, std::uint16_t minor, Version limit) {
  return major < limit.major || (major == limit.major && minor < limit.minor);
}
bool Above(std::uint16_t major, std::uint16_t minor, Version limit) {
  return major > limit.major || (major == limit.major && minor > limit.minor);
}
// Inclusive at both ends: a version equal to a bound is accepted.
bool Accepted(std::uint16_t major, std::uint16_t minor, Version lowest, Version highest) {
  return !Below(major, minor, lowest) && !Above(major, minor, highest);
}

// Formats as "major.minor": 2 and 4 give "2.4". Two 16-bit values need at most 11 characters with
// the dot and terminator, which fits in 16.
void SetVersionNode(CParameterNode* node, std::uint16_t major, std::uint16_t minor) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d", static_cast<int>(major), static_cast<int>(minor));
  if (node != nullptr) node->SetStringAttribute(eAttrValue, text);
}

// The wait functions take a signed 16-bit time-out; longer unsigned ones are waited as the longest.
std::int16_t WaitMs(std::uint16_t timeoutMs) {
  // For example, 40000 becomes 32767, while 800 stays 800.
  return static_cast<std::int16_t>(timeoutMs > 32767 ? 32767 : timeoutMs);
}

}  // namespace

// Called before every request to the DSP. It takes the interface, acknowledges the host interrupt
// and consumes pending interrupt events, so the caller's wait that follows is not ended by an
// event left over from an earlier exchange.
void acqflow::BeginDspExchange() {
  CTorvexDSP::TakeInterface();
  dsp_hpi_ack_host_interrupt();
  const int fd = g_DspIntr.Descriptor();
  // With no open device nothing is drained, but the interface is still held: the caller must
  // release it.
  if (fd < 0) return;
  // Each select that finds the device readable consumes one counted event; a bounded number of
  // polls, so a device that stays readable cannot hold the thread here.
  for (int k = 0; k < 16; ++k) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval none{0, 0};
    // A zero time-out makes select a poll. It returns 1 only if the device is readable; 0 (nothing
    // pending) or -1 (an error) ends the drain.
    if (platform::select(fd + 1, &readable, nullptr, nullptr, &none) != 1) break;
  }
}

namespace {

using acqflow::ReadBooleanNode;
using acqflow::ReadStringNode;

// Requests that talk to the acquisition thread or the DSP: refused while the acquisition has not
// started, and while it restarts (its mailboxes are drained then and the DSP is being reloaded).
bool Serving() { return g_AcqStarted.load() && g_AcqServing.load(); }

// One exchange of the parser thread (trigger output, external reference): request, 500 ms wait,
// reply. The caller holds the interface afterwards; a failure is thrown as its eError.
std::uint32_t ParserExchange(std::uint32_t request) {
  // The interface stays held on success and on every throw; WithParserExchange releases it.
  acqflow::BeginDspExchange();
  if (CTorvexDSP::SendRequest(request) != 0) throw eError(kAcqTimeout);
  if (CEventRegister::WaitForEvent(kAcqSourceDsp, 500, false) != kAcqEventDsp) throw eError(kAcqTimeout);
  std::uint32_t status = 0;
  if (CTorvexDSP::ReadMessage(DspReplyId(request), &status) != 0) throw eError(kAcqTimeout);
  // DSP status bits are applied here as well, so clock-detection rows stay current through
  // parser-thread exchanges.
  ProcessDspStatus(status);
  return status;
}

// Runs a parser-thread operation that talks to the DSP: the interface is released on every way out,
// and a refusal becomes its code.
template <typename Body>
int WithParserExchange(Body body) {
  // Every path releases the interface exactly once. No exception reaches the parser thread: a
  // refusal returns its eError code, and anything else returns kAcqUnforeseen.
  try {
    body();
    CTorvexDSP::ReleaseInterface();
    return 0;
  } catch (const eError& code) {
    CTorvexDSP::ReleaseInterface();
    return code;
  } catch (...) {
    g_Logger.Printf("%s", ("Unforeseen exception at: " + TORVEX_LOCATION + "\n").c_str());
    CTorvexDSP::ReleaseInterface();
    return kAcqUnforeseen;
  }
}

}  // namespace

// --- thread ------------------------------------------------------------------------------------------------

CTorvexHostAcquisition::CTorvexHostAcquisition() : CThread(kHostAcquisitionThread) {}

// Set-up runs once. SystemFlow then repeats, reloading the DSP after each fatal failure, until a
// stop is requested or an unforeseen exception ends the thread.
void CTorvexHostAcquisition::ThreadMain() {
  struct EndSignal {
    // The destructor posts s_ThreadEnded on every return, so a stopping thread is not made to wait
    // for the full time-out.
    ~EndSignal() { cyg_semaphore_post(&s_ThreadEnded); }
  } end_signal;

  try {
    g_IntermediateResults.AllocateArrays();
    std::int32_t capacity = 0;
    if (g_node_results_flux_size != nullptr) {
      // The maximum is read under the tree lock because other threads may change the tree.
      CRecursiveLockGuard tree(g_ParameterTreeLock);
      capacity = g_node_results_flux_size->GetInt32Attribute(eAttrMaximum);
    }
    // A tree whose maximum is not positive still gives room for one result.
    g_ResultsStore.AllocateArrays(capacity > 0 ? static_cast<std::uint32_t>(capacity) : 1u);
    // The devices are opened by OpenAcquisitionDevices before the thread starts. A closed one
    // fails set-up, and set-up failure requests a reset instead of looping.
    if (!g_AbortMailBox.IsOpened()) throw CFatalAcqException(TORVEX_LOCATION);
    if (!g_CommandMailBox.IsOpened()) throw CFatalAcqException(TORVEX_LOCATION);
    if (!g_DspIntr.IsOpened()) throw CFatalAcqException(TORVEX_LOCATION);
    // Each change of this node's value calls NMRPathIsBroken, which aborts a running measurement
    // through the abort mailbox.
    if (g_node_current_probe_nmr_path_broken != nullptr)
      g_node_current_probe_nmr_path_broken->Subscribe(&NMRPathIsBroken, nullptr);
    for (CParameterNode* node :
         {g_node_measure_parms_search_mode, g_node_ref_clock_external_detected, g_node_ref_clock_external_locked}) {
      if (node != nullptr) node->Subscribe(&OnSearchOrReferenceChanged, nullptr);
    }
  } catch (const CFatalAcqException& fatal) {
    // Unlike a fatal failure inside the loop below, a failure during set-up is not retried: the
    // system is reset.
    g_Logger.Printf("CTorvexHostAcquisition::ThreadMain: %s =>Fatal exception, Leaving Acquisition...\n", fatal.what());
    CTorvexPower::RequestShutdown(eRequestReset);
    return;
  } catch (...) {
    const std::string text = "Unforeseen exception at: " + TORVEX_LOCATION + "\n";
    g_Logger.Printf("CTorvexHostAcquisition::ThreadMain: %s =>Leaving Acquisition...\n", text.c_str());
    CTorvexPower::RequestShutdown(eRequestReset);
    return;
  }

  while (!s_Stopping.load()) {
    try {
      SystemFlow();
    } catch (const CFatalAcqException& fatal) {
      // A fatal failure seen after a stop was requested ends the thread instead of reloading the
      // DSP.
      if (s_Stopping.load()) break;
      g_Logger.Printf("CTorvexHostAcquisition::ThreadMain: %s =>Fatal exception, Restarting Acquisition System...\n",
                      fatal.what());
    } catch (const CAcquisitionStopped&) {
      break;
    } catch (...) {
      const std::string text = "Unforeseen exception at: " + TORVEX_LOCATION + "\n";
      g_Logger.Printf("CTorvexHostAcquisition::ThreadMain: %s =>Leaving Acquisition...\n", text.c_str());
      CTorvexPower::RequestShutdown(eRequestReset);
      break;
    }
  }
  // After the loop, Serving() is false, so public requests return kAcqNotStarted.
  g_AcqServing = false;
}

// The steps run in a fixed order: forget the last life, load and boot the DSP, check versions,
// post the start, configure, then serve. TriggerFlow's loop has no exit except by exception, so
// this method also ends only by throwing.
void CTorvexHostAcquisition::SystemFlow() {
  g_Logger.Printf("CTorvexHostAcquisition::SystemFlow, Entering\n");
  // A new life of the DSP program: nothing of the last one may keep anybody waiting. Readers of the
  // results are woken, and requests still in the mailboxes are answered "not started".
  g_AcqServing = false;
  g_TriggerActive = false;
  g_ResultsStore.Clear();
  // Serving() already refuses new requests at this point. Any request that was queued before is
  // answered here.
  DrainMailboxes();

  if (CTorvexDSP::LoadDSPCode() != 0) throw CFatalAcqException(TORVEX_LOCATION);
  // The boot message must arrive within 1000 ms of the load, or the load counts as failed.
  if (CEventRegister::WaitForEvent(kAcqSourceDsp, 1000, false) != kAcqEventDsp)
    throw CFatalAcqException(TORVEX_LOCATION);
  std::uint32_t status = 0;
  if (CTorvexDSP::ReadMessage(kDspBooted, &status) != 0) throw CFatalAcqException(TORVEX_LOCATION);
  ProcessDspStatus(status);

  std::uint16_t dspMajor = 0, dspMinor = 0, cpldMajor = 0, cpldMinor = 0;
  CTorvexDSP::GetVersions(&dspMajor, &dspMinor, &cpldMajor, &cpldMinor);
  // The version node is written before the check, so a rejected version is still visible in the
  // tree.
  SetVersionNode(g_node_system_versions_dsp_firmware, dspMajor, dspMinor);
  if (!Accepted(dspMajor, dspMinor, kDspLowest, kDspHighest)) throw CFatalAcqException(TORVEX_LOCATION);
  g_DspVersionAccepted = true;
  SetVersionNode(g_node_system_versions_cpld, cpldMajor, cpldMinor);
  // A CPLD rejection throws before g_DspStartedSemaphore is posted, so WaitForDspStarted sees no
  // start from this pass; g_DspVersionAccepted stays true.
  if (!Accepted(cpldMajor, cpldMinor, kCpldLowest, kCpldHighest)) throw CFatalAcqException(TORVEX_LOCATION);
  g_AcqStarted = true;
  g_AcqStartupChecksPassed = true;
  cyg_semaphore_post(&g_DspStartedSemaphore);

  try {
    // The reply time-outs are 500, 800 and 500 ms. Any failure here, including an abort, becomes a
    // fatal failure and the system restarts.
    SendDspCommand(kDspPwDefaultConfiguration, DspReplyId(kDspPwDefaultConfiguration), 500);
    SendDspCommand(kDspExternalReference, DspReplyId(kDspExternalReference), 800);
    SendDspCommand(kDspTriggerOut, DspReplyId(kDspTriggerOut), 500);
  } catch (const CAcqException& exception) {
    g_Logger.Printf("CTorvexHostAcquisition::SystemFlow:Acq exception: %s\n", exception.what());
    if (exception.IsError()) g_Logger.Printf("Error %d\n", static_cast<const CAcqError&>(exception).m_Code);
    // An abort that arrives here is taken by the restart: its requester is answered, not left waiting.
    if (exception.IsAbort())
      ReleaseRequester(static_cast<const CAbortException&>(exception).m_ReplySemaphore, kAcqNotStarted);
    throw CFatalAcqException(TORVEX_LOCATION);
  }

  // The DSP is serving from here on; TriggerFlow sets g_AcqServing and posts
  // g_AcqStartedSemaphore.
  TriggerFlow();
}

// A null semaphore marks a request with no waiter, such as a bus trigger, the NMR-path abort or
// the stop message. Semaphores other than the two known ones are posted without storing an answer.
void CTorvexHostAcquisition::ReleaseRequester(cyg_sem_t* semaphore, std::int32_t answer) {
  if (semaphore == nullptr) return;
  if (semaphore == &s_InitiateSemaphore) s_InitiateAnswer = answer;
  if (semaphore == &s_AbortSemaphore) s_AbortAnswer = answer;
  cyg_semaphore_post(semaphore);
}

// TryReceive does not block, so each loop ends once its mailbox is empty. Messages with no reply
// semaphore are simply dropped.
void CTorvexHostAcquisition::DrainMailboxes() {
  PipeMsg command{};
  while (g_CommandMailBox.TryReceive(&command)) ReleaseRequester(command.replySemaphore, kAcqNotStarted);
  AbortMsg abort{};
  while (g_AbortMailBox.TryReceive(&abort)) ReleaseRequester(abort.replySemaphore, kAcqNotStarted);
}

// --- DSP exchanges -----------------------------------------------------------------------------------------

void SendDspCommand(std::int32_t request, std::int32_t reply, std::uint16_t timeoutMs) {
  // The acquisition thread's exchange. A failure is a CAcqError, which ends the current
  // measurement. The interface is released on every path before the exception is rethrown.
  try {
    acqflow::BeginDspExchange();
    const int sent = CTorvexDSP::SendRequest(static_cast<std::uint32_t>(request));
    // A non-zero send result is itself the error code.
    if (sent != 0) throw CAcqError(sent);
    if (CEventRegister::WaitForEvent(kAcqSourceDsp, WaitMs(timeoutMs), true) != kAcqEventDsp)
      throw CAcqError(TORVEX_LOCATION, kAcqTimeout);
    std::uint32_t status = 0;
    const int read = CTorvexDSP::ReadMessage(static_cast<std::uint32_t>(reply), &status);
    // A non-zero read result is likewise thrown as the error code.
    if (read != 0) throw CAcqError(read);
    ProcessDspStatus(status);
    CTorvexDSP::ReleaseInterface();
  } catch (const CAcqException&) {
    CTorvexDSP::ReleaseInterface();
    throw;
  } catch (const CFatalAcqException&) {
    // A fatal failure stays fatal: the whole system restarts, not only the measurement.
    CTorvexDSP::ReleaseInterface();
    throw;
  } catch (const CAcquisitionStopped&) {
    CTorvexDSP::ReleaseInterface();
    throw;
  } catch (...) {
    g_Logger.Printf("%s", ("Unforeseen exception at: " + TORVEX_LOCATION + "\n").c_str());
    CTorvexDSP::ReleaseInterface();
    // Any other exception becomes kAcqUnforeseen, which TriggerFlow handles as a failed
    // measurement.
    throw CAcqError(kAcqUnforeseen);
  }
}

// Two attempts in all. attemptsLeft starts at 1, so the first fatal failure continues with 0 left,
// and the second throws because 0 > 0 is false. Non-fatal exceptions propagate at once.
void CTorvexHostAcquisition::AbortDSP() {
  g_Logger.Printf("CTorvexHostAcquisition::AbortDSP: Aborting ...\n");
  int attemptsLeft = 1;
  for (;;) {
    try {
      acqflow::BeginDspExchange();
      if (CTorvexDSP::SendRequest(kDspAbort) != 0) throw CFatalAcqException(TORVEX_LOCATION);
      // The reply must arrive within 1000 ms, or the abort attempt counts as failed.
      if (CEventRegister::WaitForEvent(kAcqSourceDsp, 1000, false) != kAcqEventDsp)
        throw CFatalAcqException(TORVEX_LOCATION);
      std::uint32_t status = 0;
      if (CTorvexDSP::ReadMessage(DspReplyId(kDspAbort), &status) != 0) throw CFatalAcqException(TORVEX_LOCATION);
      ProcessDspStatus(status);
      CTorvexDSP::ReleaseInterface();
      return;
    } catch (const CFatalAcqException&) {
      CTorvexDSP::ReleaseInterface();
      if (attemptsLeft-- > 0) continue;
      throw;
    } catch (...) {
      CTorvexDSP::ReleaseInterface();
      throw;
    }
  }
}

// Bit 0 maps to external clock detected, bit 1 to locked, bit 19 to its own row, and either bit 20
// or 21 to the last row. For example, 0x100003 sets detected, locked and the bit 20/21 row, and
// clears the bit 19 row.
void ProcessDspStatus(std::uint32_t status) {
  CScpiStatus::SetDeviceBitRow(kStatusRowExternalClockDetected, (status & 0x1u) != 0, true);
  CScpiStatus::SetDeviceBitRow(kStatusRowExternalClockLocked, (status & 0x2u) != 0, true);
  CScpiStatus::SetDeviceBitRow(kStatusRowDspStatusBit19, (status & 0x80000u) != 0, true);
  CScpiStatus::SetDeviceBitRow(kStatusRowDspStatusBit20Or21, (status & 0x300000u) != 0, false);
  // Each set notifies the node's subscribers only when the value changes, after the tree lock is
  // released.
  if (g_node_ref_clock_external_detected != nullptr)
    g_node_ref_clock_external_detected->SetBooleanAttribute(eAttrValue, (status & 0x1u) != 0);
  if (g_node_ref_clock_external_locked != nullptr)
    g_node_ref_clock_external_locked->SetBooleanAttribute(eAttrValue, (status & 0x2u) != 0);
}

// --- module start ------------------------------------------------------------------------------------------

void OpenAcquisitionDevices() {
  // Called by StartAcquisitionModule before the thread starts, so ThreadMain's checks find the
  // devices open.
  g_AbortMailBox.Open();
  g_CommandMailBox.Open();
  g_DspIntr.Open();
}

void StartAcquisitionModule() {
  OpenAcquisitionDevices();
  bool expected = false;
  // The devices are opened on every call, but the thread starts only on the first.
  if (!s_ThreadStarted.compare_exchange_strong(expected, true)) return;  // started once only
  g_HostAcquisition.Start();
}

// True only on the acquisition thread and only after a stop was requested; on any other thread it
// is false.
bool AcquisitionStopRequested() { return s_Stopping.load() && cyg_thread_self() == g_HostAcquisition.Handle(); }

void StopAcquisitionModule() {
  if (!s_ThreadStarted.load()) return;
  // The exchange lets only the first caller proceed; later callers return at once.
  if (s_Stopping.exchange(true)) return;
  // Wakes an abortable wait at once; the other waits end within their time-outs.
  g_AbortMailBox.Send(CTorvexHostAcquisition::AbortMsg{kAbortMsgAbort, nullptr});
  // Waits at most 2000 ms and returns whether or not the thread has ended.
  cyg_semaphore_timed_wait(&s_ThreadEnded, cyg_current_time() + platform::kernel::MillisecondsToTicks(2000));
}

bool WaitForDspStarted(std::uint16_t timeoutMs, bool* dspVersionAccepted, bool* startupChecksPassed) {
  if (!s_DspStartedSeen.load()) {
    // The time-out is divided by 10 before it is added to the current time; for example, 1000
    // gives 100.
    if (!cyg_semaphore_timed_wait(&g_DspStartedSemaphore, cyg_current_time() + timeoutMs / 10)) return false;
    g_Logger.Printf("WaitForDspStarted: Started!\n");
    s_DspStartedSeen = true;
  }
  // The flags are read on every successful call, so later callers see the current values rather
  // than those of the first start.
  if (dspVersionAccepted != nullptr) *dspVersionAccepted = g_DspVersionAccepted.load();
  if (startupChecksPassed != nullptr) *startupChecksPassed = g_AcqStartupChecksPassed.load();
  return true;
}

bool WaitForAcqStarted(std::uint16_t timeoutMs) {
  if (!s_AcqStartedSeen.load()) {
    // Same conversion as WaitForDspStarted; after the first success, calls return at once.
    if (!cyg_semaphore_timed_wait(&g_AcqStartedSemaphore, cyg_current_time() + timeoutMs / 10)) return false;
    g_Logger.Printf("WaitForAcqStarted: Started!\n");
    s_AcqStartedSeen = true;
  }
  return true;
}

// --- public operations -------------------------------------------------------------------------------------

int CTorvexHostAcquisition::InitiateTrigger(CScpiStatus* client, const std::vector<CTorvexChannel>* channels,
                                            double expected) {
  g_Logger.Printf("CTorvexHostAcquisition::InitiateTrigger()\n");
  if (!Serving()) return kAcqNotStarted;
  {
    // The caller becomes the initiating client before any refusal below, so an error pushed later
    // goes to the last client that tried.
    std::lock_guard<std::mutex> g(g_InitiatingClientLock);
    g_InitiatingClientStatus = client;
  }
  if (g_TriggerActive.load()) {
    g_Logger.Printf("CTorvexHostAcquisition::Error:Trigger already activated.\n");
    return kAcqSettingsConflict;
  }
  // The refusals from here on are thrown as eError, not returned, so the caller must catch them.
  if (ReadBooleanNode(g_node_current_probe_nmr_path_broken)) {
    g_Logger.Printf("CTorvexHostAcquisition::Error:NMR path is broken.\n");
    throw eError(kAcqNmrPathBroken);
  }
  if (channels == nullptr || channels->empty()) {
    g_Logger.Printf("CTorvexHostAcquisition::Error:no probe selected.\n");
    throw eError(kAcqNoChannel);
  }
  // Stale results, intermediate data, progress and the failed row are cleared before the request
  // is sent, so nothing from the last run is seen as belonging to this one.
  g_ResultsStore.Clear();
  g_IntermediateResults.Invalidate();
  cyg_mutex_lock(&g_SearchProgressMutex);
  g_SearchProgress = 0;
  cyg_mutex_unlock(&g_SearchProgressMutex);
  CScpiStatus::SetDeviceBitRow(kStatusRowMeasurementFailed, false, false);
  SetOperationState(kOperationIdle);
  g_AcqChannelList = *channels;
  g_LastAcqError = 0;

  // No expected value stays none: converting 0 from a unit with an offset, or without a probe to
  // give the ratio, would turn "none" into a value or a refusal.
  double hz = 0.0;
  if (expected != 0.0) {
    const eUnit unit = FindUnit(ReadStringNode(g_node_units_parms_selected));
    hz = expected;
    // The request is refused if the unit is unknown, the conversion fails, or the result is
    // infinite or NaN.
    if (unit == kUnitInvalid || ConvertUnits(hz, unit, 14, 0.0) != kUnitOk || !std::isfinite(hz))
      return kAcqSettingsConflict;
  }
  g_ExpectedFrequencyHz = hz;

  // Consumes any leftover posts, so the wait below ends only on the answer to this request.
  while (cyg_semaphore_trywait(&s_InitiateSemaphore)) {
  }
  s_InitiateAnswer = kAcqNotStarted;
  if (!g_CommandMailBox.Send(PipeMsg{kPipeMsgInitiate, &s_InitiateSemaphore, 0, 0})) return kAcqNotStarted;
  // No time-out. The trigger flow answers 0, and DrainMailboxes answers kAcqNotStarted during a
  // restart.
  cyg_semaphore_wait(&s_InitiateSemaphore);
  // The trigger flow set the trigger-active flag before it released this thread.
  return s_InitiateAnswer.load();
}

int CTorvexHostAcquisition::AbortTrigger(bool fromUser) {
  g_Logger.Printf("CTorvexHostAcquisition::AbortTrigger()\n");
  if (!Serving()) return kAcqNotStarted;
  // A user abort also turns continuous initiation off. Otherwise DecideRunEnd would read it as on
  // and the run would go on after the abort.
  if (fromUser && ReadBooleanNode(g_node_trigger_parms_trigger_in_continuous))
    g_node_trigger_parms_trigger_in_continuous->SetBooleanAttribute(eAttrValue, false);
  while (cyg_semaphore_trywait(&s_AbortSemaphore)) {
  }
  s_AbortAnswer = kAcqNotStarted;
  // Goes through the abort mailbox rather than the command mailbox, so it can reach a measurement
  // that is already running.
  if (!g_AbortMailBox.Send(AbortMsg{kAbortMsgAbort, &s_AbortSemaphore})) return kAcqNotStarted;
  cyg_semaphore_wait(&s_AbortSemaphore);
  return s_AbortAnswer.load();
}

// Fire-and-forget: it is accepted only during a run whose trigger source is "BUS", and no answer
// is awaited.
int CTorvexHostAcquisition::SendBusTrigger() {
  g_Logger.Printf("CTorvexHostAcquisition::SendBusTrigger()\n");
  if (!Serving()) return kAcqNotStarted;
  if (!g_TriggerActive.load()) return kAcqTriggerConflict;
  if (ReadStringNode(g_node_trigger_parms_trigger_in_source) != "BUS") return kAcqTriggerConflict;
  if (!g_CommandMailBox.Send(PipeMsg{kPipeMsgBusTrigger, nullptr, 0, 0})) return kAcqNotStarted;
  return 0;
}

int CTorvexHostAcquisition::TriggerOut(bool immediate) {
  g_Logger.Printf("CTorvexHostAcquisition::TriggerOut()\n");
  if (!Serving()) return kAcqNotStarted;
  // Refused during a measurement, while the acquisition thread owns the DSP exchanges.
  if (g_TriggerActive.load()) return kAcqTriggerConflict;
  return WithParserExchange([immediate] {
    CTorvexDSP::SetTriggerOutRequest(immediate ? 1 : 0);
    ParserExchange(kDspTriggerOut);
    bool state = false;
    CTorvexDSP::GetTriggerOutState(&state);
    // If the state the DSP reports differs from the node, the request is reported as a conflict.
    if (state != ReadBooleanNode(g_node_trigger_parms_trigger_out_state)) throw eError(kAcqTriggerConflict);
  });
}

int CTorvexHostAcquisition::ConfigureExtRef(const std::string& mode) {
  g_Logger.Printf("CTorvexHostAcquisition::ConfigureExtRef()\n");
  if (!Serving()) return kAcqNotStarted;
  if (g_TriggerActive.load()) return kAcqTriggerConflict;
  return WithParserExchange([&mode] {
    // The mode is written before the exchange, so the node keeps the new mode even if the DSP
    // refuses it.
    if (g_node_ref_clock_parms_mode != nullptr) g_node_ref_clock_parms_mode->SetStringAttribute(eAttrValue, mode);
    ParserExchange(kDspExternalReference);
  });
}

int CTorvexHostAcquisition::Reset() {
  g_Logger.Printf("CTorvexHostAcquisition::Reset()\n");
  // Needs only a started acquisition, not Serving(). The abort's answer is ignored, so a reset
  // during a restart still restores the defaults.
  if (!g_AcqStarted.load()) return kAcqNotStarted;
  (void)AbortTrigger(true);
  ResetMeasurementDefaults();
  g_ResultsStore.Clear();
  g_IntermediateResults.Invalidate();
  g_LastAcqError = 0;
  return 0;
}

int CTorvexHostAcquisition::Clear() {
  g_Logger.Printf("CTorvexHostAcquisition::Clear()\n");
  // Reader waits end before the started check, so readers are released even before the acquisition
  // has started.
  EndResultWaits();
  if (!g_AcqStarted.load()) return kAcqNotStarted;
  g_ResultsStore.Clear();
  return 0;
}

void CTorvexHostAcquisition::EndResultWaits() { g_ResultsStore.EndReaderWaits(); }

void CTorvexHostAcquisition::AllowResultWaits() { g_ResultsStore.AllowReaderWaits(); }

bool CTorvexHostAcquisition::ResultWaitPending() { return g_ResultsStore.Waiting(CResultsStore::kReaderSlot); }

// Clears only its own entry, so a client that is going away cannot remove another client that
// initiated later.
void CTorvexHostAcquisition::ForgetClient(CScpiStatus* client) {
  if (client == nullptr) return;
  std::lock_guard<std::mutex> g(g_InitiatingClientLock);
  if (g_InitiatingClientStatus.load() == client) g_InitiatingClientStatus = nullptr;
}

// The lock keeps ForgetClient from completing while a push to that client is under way.
void CTorvexHostAcquisition::PushErrorToInitiatingClient(std::uint32_t row) {
  std::lock_guard<std::mutex> g(g_InitiatingClientLock);
  if (CScpiStatus* client = g_InitiatingClientStatus.load()) client->PushError(row, false);
}

// Each state maps to three rows: waiting for trigger sets both measuring and waiting. An unknown
// state leaves the rows unchanged.
void CTorvexHostAcquisition::SetOperationState(int state) {
  bool searching = false, measuring = false, waiting = false;
  switch (state) {
    case kOperationIdle: break;
    case kOperationSearching: searching = true; break;
    case kOperationWaitingForTrigger:
      measuring = true;
      waiting = true;
      break;
    case kOperationMeasuring: measuring = true; break;
    default: return;
  }
  CScpiStatus::SetDeviceBitRow(kStatusRowSearching, searching, true);
  CScpiStatus::SetDeviceBitRow(kStatusRowMeasuring, measuring, true);
  CScpiStatus::SetDeviceBitRow(kStatusRowWaitingForTrigger, waiting, false);
}

void CTorvexHostAcquisition::NMRPathIsBroken(CParameterNode* node, int kind, void* /*context*/) {
  if (kind != eAttrValue || node == nullptr) return;
  // Only a change to broken starts an abort; a return to intact does nothing.
  if (!ReadBooleanNode(node)) return;
  g_Logger.Printf("CTorvexHostAcquisition::NMRPathIsBroken()\n");
  // Carries the error code and no reply semaphore, so the callback never blocks on the acquisition
  // thread.
  g_AbortMailBox.Send(AbortMsg{kAcqNmrPathBroken, nullptr});
}

// Each listed node's value is set to its default. Continuous initiation is among them, and a
// changed search mode reaches the subscriber registered in ThreadMain.
void ResetMeasurementDefaults() {
  CParameterNode* const nodes[] = {
      g_node_measure_parms_sample_mode,
      g_node_measure_parms_sample_length,
      g_node_measure_parms_sample_offset,
      g_node_measure_parms_sample_rate,
      g_node_measure_parms_measurement_reject,
      g_node_measure_parms_measurement_level,
      g_node_measure_parms_measurement_points,
      g_node_measure_parms_measurement_bandwidth,
      g_node_measure_parms_pulse_mode,
      g_node_measure_parms_pulse_width,
      g_node_measure_parms_averaging_signal_active,
      g_node_measure_parms_averaging_signal_count,
      g_node_measure_parms_averaging_signal_type,
      g_node_measure_parms_averaging_measurement_active,
      g_node_measure_parms_averaging_measurement_count,
      g_node_measure_parms_averaging_measurement_type,
      g_node_measure_parms_tracking_min_freq,
      g_node_measure_parms_tracking_max_freq,
      g_node_measure_parms_tracking_hysteresis,
      g_node_measure_parms_search_mode,
      g_node_measure_parms_search_low,
      g_node_measure_parms_search_high,
      g_node_measure_parms_search_fstep,
      g_node_trigger_parms_trigger_in_timer,
      g_node_trigger_parms_trigger_in_slope,
      g_node_trigger_parms_trigger_in_source,
      g_node_measure_parms_probe_matching_tuning_mode,
      g_node_trigger_parms_trigger_in_continuous,
  };
  for (CParameterNode* node : nodes) {
    // Absent nodes are skipped, and node types not handled below keep their value.
    if (node == nullptr) continue;
    switch (node->Type()) {
      case eNodeType::Boolean: node->SetBooleanAttribute(eAttrValue, node->GetBooleanAttribute(eAttrDefault)); break;
      case eNodeType::String: node->SetStringAttribute(eAttrValue, node->GetStringAttribute(eAttrDefault)); break;
      case eNodeType::Int32: node->SetInt32Attribute(eAttrValue, node->GetInt32Attribute(eAttrDefault)); break;
      case eNodeType::Float64: node->SetFloat64Attribute(eAttrValue, node->GetFloat64Attribute(eAttrDefault)); break;
      default: break;
    }
  }
}

}  // namespace Torvex
