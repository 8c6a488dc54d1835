#include "sys/process_probe.h"

#include "sys/win32/handle.h"
#include "sys/win32/process_table.h"

namespace qvn::sys {

bool child_has_ended(int pid) {
    // Our own handle when the child is still ours: a process id is only reserved while a handle
    // to the process is open.
    if (HANDLE own = win::find_child_handle(pid)) return ::WaitForSingleObject(own, 0) == WAIT_OBJECT_0;
    win::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!process.valid()) return true;
    return ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

} // namespace qvn::sys
