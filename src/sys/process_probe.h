// Looking at a child process without disturbing its owner.
#pragma once

namespace qvn::sys {

// True once the child `pid` of this process has ended. The child is not reaped, so a later
// ChildProcess::wait() or terminate() still sees it.
[[nodiscard]] bool child_has_ended(int pid);

} // namespace qvn::sys
