// The status the process ends with when a script ends it (os.exit): passed through the
// validation layer, which in its "error" mode turns a success after misuses of the C interface
// into a failure (platform/validation/validation_layer.hpp).
#pragma once

#include <lua.hpp>

namespace trel::host {

// Replaces os.exit in a new script state with one that ends the process as the engine's own
// does (same arguments: a status number or boolean, and whether to close the state first),
// with the status the validation layer gives for it.
void check_exit_status_of_scripts(lua_State *L);

} // namespace trel::host
