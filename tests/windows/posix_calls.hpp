#pragma once

// The POSIX calls that tests of both platforms make, given to the Windows build in terms of the C
// runtime's own functions (read and close it has under their POSIX names). Included ahead of each
// such test's source by the build.

#include <fcntl.h>
#include <io.h>
#include <unistd.h>

inline int pipe(int ends[2]) {
  return ::_pipe(ends, 1 << 16, _O_BINARY);
}
