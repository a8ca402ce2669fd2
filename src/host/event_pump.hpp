// The platform's main queue, drained by whichever framework runs.
//
// On the device the main queue is drained by the system's run loop, under the framework's
// window. Here nothing drains it but the framework's per-frame event pump, love.event.pump,
// which every framework's main loop calls and which a real framework knows nothing of the
// host's queue in. So the host wraps it: after it has required "love", the host replaces the
// module "love.event"'s pump with one that runs the main-queue work first and then the
// framework's own pump, with the same arguments and the same results.
//
// The same way, it wraps love.filesystem.setIdentity, to hand the game's identity to the
// application (the name its prompts give the game when the bundle's Info.plist has none).
#pragma once

#include <lua.hpp>

namespace trel::host {

// With the module table "love" on the top of the stack (left there), before "love.boot" is
// required: wraps the pump of love.event when the framework made it already, and makes the
// loading of "love.event" through require wrap the pump of the module it gives, however the
// framework makes that module requirable (its preload entry, a searcher of its own, a file).
// love.filesystem's setIdentity the same way. A function is wrapped once, however often this
// runs.
void drain_main_queue_in_event_pump(lua_State *L);

} // namespace trel::host
