// Device control for this process: the socket server of the device folder, with the verbs of
// every piece.
#pragma once

#include "platform/control/verbs.hpp"

namespace trel::host {

// Adds the pieces' verbs and serves the device folder until the process exits. Once per
// process; a second trel on the same folder logs that the device is in use and runs without
// device control.
void start_device_control();

// Stops serving and removes the socket now, from any thread; what the exit would do anyway.
void stop_device_control();

// Adds the verbs of every piece that declared some (trel_control_verbs in its CMakeLists).
void add_piece_verbs(platform::control::Verbs &verbs);

} // namespace trel::host
