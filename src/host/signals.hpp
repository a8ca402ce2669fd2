// SIGINT and SIGTERM end trel the way a quit does: on the main thread, between frames, through
// the process's exit (the exit handlers remove the control socket and wait for the stores'
// writes), with the status a shell gives a process ended by that signal (128 + its number).
#pragma once

namespace trel::host {

// Takes over SIGINT and SIGTERM for the process. A second signal, or a main thread that does
// not reach its next frame within kSignalGrace, ends the process from the signal's own thread
// instead: the control socket removed, then _exit with the same status. Children get the
// default handling back when they exec.
void end_cleanly_on_signals();

} // namespace trel::host
