#include "sys/process_probe.h"

#include <cerrno>
#include <sys/wait.h>

namespace qvn::sys {

bool child_has_ended(int pid) {
    siginfo_t info{};
    for (;;) {
        // WNOWAIT leaves the zombie in place for whoever waits for it properly.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
        if (errno != EINTR) return errno == ECHILD; // already reaped elsewhere: certainly ended
    }
}

} // namespace qvn::sys
