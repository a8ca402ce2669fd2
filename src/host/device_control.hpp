// Device control for this process: the socket server of the device folder, with the verbs of
// every piece.
#pragma once

namespace trel::host {

// Adds the pieces' verbs and serves the device folder until the process exits. Once per
// process; a second trel on the same folder logs that the device is in use and runs without
// device control.
void start_device_control();

// Stops serving and removes the socket now, from any thread; what the exit would do anyway.
void stop_device_control();

} // namespace trel::host
