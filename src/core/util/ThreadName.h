#pragma once
// Thread names, so that top, ps -L, a debugger and /proc/<pid>/task/*/comm tell the
// program's threads apart (audio, device, background queue, poll) instead of showing the
// program's name on every one.

namespace k5 {

// Names the calling thread. The kernel keeps 15 characters; longer names are cut.
void nameThisThread(const char* name);

}  // namespace k5
