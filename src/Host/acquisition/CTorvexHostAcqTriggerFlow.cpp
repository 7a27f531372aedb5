// The trigger flow: the acquisition thread's server loop once the DSP runs (initiates, idle watch of
// the DSP, continuous re-initiation) with the single recovery of failed and aborted measurements, and
// one acquisition (set-up, then measurement sequences).
#include <cstdint>
#include <mutex>

#include "acquisition/AcqFlowSupport.h"
#include "acquisition/CEventRegister.h"
#include "acquisition/CResultsStore.h"
#include "acquisition/CTorvexDSP.h"
#include "acquisition/CTorvexException.h"
#include "acquisition/CTorvexHostAcquisition.h"
#include "core/CLogger.h"
#include "status/CScpiStatus.h"
#include "status/ScpiErrorTable.h"
#include "status/ScpiStatusBitRows.h"
#include "tree/BoundParameterNodes.h"

namespace Torvex {
namespace {

// The SCPI error a measurement error becomes.
std::uint32_t ErrorRowOf(std::int32_t code) {
  switch (code) {
    case kAcqInvalidChannel: return kScpiErrorInvalidChannelList;
    case kAcqNoProbe: return kScpiErrorNoProbe;
    case kAcqNoChannel: return kScpiErrorNoSelectedChannel;
    case kAcqSettingsConflict:
    case kAcqTriggerConflict: return kScpiErrorSettingsConflict;
    case kAcqNmrPathBroken: return kScpiErrorTopologyChanged;
    case kAcqTimeout: return kScpiErrorTimeOutError;
    default: return kScpiErrorFirmwareError;
  }
}

bool ContinuousInitiation() { return acqflow::ReadBoolean(g_node_trigger_parms_trigger_in_continuous); }

// Held from a run's last look at continuous initiation to its end, and by INIT:CONT ON's look at the
// run (DecideRunEnd, InitiateContinuous).
std::mutex s_RunEndLock;

}  // namespace

bool CTorvexHostAcquisition::DecideRunEnd(bool mayGoOn) {
  std::lock_guard<std::mutex> hold(s_RunEndLock);
  const bool goesOn = mayGoOn && ContinuousInitiation();
  if (!goesOn) g_TriggerActive = false;
  return goesOn;
}

int CTorvexHostAcquisition::InitiateContinuous(CScpiStatus* client, const std::vector<CTorvexChannel>* channels) {
  {
    std::lock_guard<std::mutex> hold(s_RunEndLock);
    // The run has not taken its last look at the setting yet: it goes on with it.
    if (g_TriggerActive.load() && g_AcqServing.load()) return 0;
  }
  return InitiateTrigger(client, channels, 0.0);
}

void CTorvexHostAcquisition::TriggerFlow() {
  g_Logger.Printf("CTorvexHostAcquisition::TriggerFlow, Entering\n");
  bool runRequested = false;
  g_TriggerActive = false;
  bool counterKnown = false;
  std::uint32_t lastCounter = 0;
  SetOperationState(kOperationIdle);
  g_AcqServing = true;
  cyg_semaphore_post(&g_AcqStartedSemaphore);

  for (;;) {
    // Whether the run goes on with its next measurement (continuous initiation), once this one ended.
    bool goesOn = false;
    try {
      while (!runRequested) {
        const eAcqEvent event = CEventRegister::WaitForEvent(kAcqSourceCommand, 500, true);
        if (event == kAcqEventMessage) {
          PipeMsg message{};
          if (!g_CommandMailBox.Receive(&message)) throw CAcqError(kAcqUnforeseen);
          // The flag is set before the initiator is released: once InitiateTrigger returns, the
          // measurement is active, and only the end of that measurement clears it again.
          if (message.code == kPipeMsgInitiate) g_TriggerActive = true;
          ReleaseRequester(message.replySemaphore, 0);
          if (message.code != kPipeMsgInitiate) throw CAcqError(kAcqUnforeseen);
          g_Logger.Printf("CTorvexHostAcquisition::TriggerFlow, Initiate\n");
          runRequested = true;
        } else if (event == kAcqEventTimeout) {
          DspStatusBlock block{};
          CTorvexDSP::ReadStatusBlock(&block);
          if (counterKnown && block.words[0] == lastCounter) throw CFatalAcqException(TORVEX_LOCATION);
          lastCounter = block.words[0];
          counterKnown = true;
          ProcessDspStatus(block.words[2]);
        } else {
          throw CFatalAcqException(TORVEX_LOCATION);
        }
      }
      g_TriggerActive = true;
      // Returns once the run has ended (its last sequence decided so, before its result was out).
      AcquisitionFlow();
    } catch (const CAcqException& exception) {
      // A failure while idle (an abort or a stray message) leaves the flow idle: only a run that was
      // under way may continue. A run that ends is over (not active) before an aborting thread is
      // answered: a setting it sends next must not be refused for a measurement that no longer runs.
      const bool mayGoOn = runRequested && g_LastAcqError == 0 && !exception.IsError();
      g_Logger.Printf("CTorvexHostAcquisition::TriggerFlow: %s", exception.what());
      if (exception.IsError()) {
        const std::int32_t code = static_cast<const CAcqError&>(exception).m_Code;
        CScpiStatus::SetDeviceBitRow(kStatusRowMeasurementFailed, true, false);
        g_LastAcqError = code;
        PushErrorToInitiatingClient(ErrorRowOf(code));
      }
      cyg_sem_t* abortReply =
          exception.IsAbort() ? static_cast<const CAbortException&>(exception).m_ReplySemaphore : nullptr;
      try {
        AbortDSP();
      } catch (const CFatalAcqException&) {
        // The DSP does not stop: the system restarts, but nobody is left waiting for this
        // measurement (readers find the store empty, the aborting thread gets its answer).
        g_TriggerActive = false;
        g_ResultsStore.Clear();
        ReleaseRequester(abortReply, 0);
        throw;
      }
      g_ResultsStore.Clear();
      goesOn = DecideRunEnd(mayGoOn);
      ReleaseRequester(abortReply, 0);
    }

    if (goesOn) continue;
    runRequested = false;
    g_TriggerActive = false;
    SetOperationState(kOperationIdle);
  }
}

int CTorvexHostAcquisition::AcquisitionFlow() {
  g_Logger.Printf("CTorvexHostAcquisition::AcquisitionFlow, Entering\n");
  double frequency = 0.0;
  const double expected = g_ExpectedFrequencyHz;
  // Held until the acquisition ends, whatever happens to the topology meanwhile.
  CPeripheralReference peripheral = AcquisitionSetupFlow(expected, &frequency);
  int result = 0;
  bool goesOn = false;
  do {
    result = AcquisitionSequenceFlow(peripheral, expected != 0.0, frequency, &goesOn);
    // A sequence without a result (no resonance found) publishes nothing. A reader waiting for a
    // result is answered now that there is none: in continuous mode the next sequence may search as
    // long again, and the reader must not wait through pass after pass while every other client
    // waits behind it.
    if (result == 1) g_ResultsStore.WakeReader();
  } while (goesOn);
  if (result == 1) g_ResultsStore.Clear();
  return 0;
}

}  // namespace Torvex
