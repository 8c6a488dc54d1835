// The process handles of the children this host started and still holds, by process id.
#pragma once

#include <windows.h>

namespace qvn::sys::win {

void remember_child(int pid, HANDLE process);
void forget_child(int pid);
// The held handle of child `pid`, or null when no live ChildProcess has that id.
HANDLE find_child_handle(int pid);

// Keeps a job handle open for the rest of the run: the tree in it then lives on until the host
// itself ends.
void keep_job_open(HANDLE job);

} // namespace qvn::sys::win
