// Device control for this process: the socket server of the device folder, with the verbs of
// every piece.
#pragma once

namespace trel::host {

// The variable a runner sets to the number of a descriptor it holds open: trel writes "ready\n"
// to it once device control serves, and closes it (without writing when it cannot serve).
inline constexpr const char *kReadyVariable = "TREL_READY_FD";

// Adds the pieces' verbs and serves the device folder until the process exits. Once per
// process; a second trel on the same folder logs that the device is in use and runs without
// device control.
void start_device_control();

// Stops serving and removes the socket now, from any thread; what the exit would do anyway.
void stop_device_control();

} // namespace trel::host
