// The game archive as PhysicsFS reads it: a file read through a buffer of its own.
#pragma once

#include <physfs.h>

namespace trel::love {

// A read-only PHYSFS_Io over the file at `path`, for PHYSFS_mountIo; null (with PhysicsFS's
// error code set) when the file cannot be opened. PhysicsFS's own file reading makes a system
// call for every field of an archive's directory and of each entry's header; this one reads
// what lies around them in one call and serves the fields from memory. Each duplicate (an
// entry opened for reading) shares the open descriptor, not the buffer. The archive is read as
// long as it was when opened: that is its length, and reads end there.
PHYSFS_Io *open_archive_io(const char *path);

} // namespace trel::love
