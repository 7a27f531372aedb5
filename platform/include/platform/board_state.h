// The board's indicators for the board program:
//  - the run state: the firmware announces when it has come up (main waits for a shut-down request)
//    and when it shuts down; the board program shows the state ("torvex board state") and prints
//    "board: ready" on standard error when the firmware is up;
//  - the network ports the firmware's services listen on, as they take them (ports chosen by the
//    stack included): the board program prints "board: SERVICE on ADDRESS:PORT" for each.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform::board {

enum class RunState { kBooting, kReady, kShuttingDown };

void SetRunState(RunState state);
RunState GetRunState();
const char* RunStateName(RunState state);  // "booting", "ready", "shutting down"

// Called (on the announcing thread) at every change; one listener, set by the board program.
void SetRunStateListener(std::function<void(RunState)> listener);

// A service of the firmware listens on `address`:`port` (IPv4, host order; address 0: every address
// of its interface). From any thread; the listener is called on that thread.
void AnnounceListening(const std::string& service, std::uint32_t address, std::uint16_t port);
// One listener, set by the board program.
void SetListeningListener(
    std::function<void(const std::string& service, std::uint32_t address, std::uint16_t port)> listener);

}  // namespace platform::board
