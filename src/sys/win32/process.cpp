#include "sys/process.h"

#include <map>
#include <mutex>
#include <vector>

#include "sys/win32/command_line.h"
#include "sys/win32/handle.h"
#include "sys/win32/process_table.h"

namespace qvn::sys {

namespace win {

namespace {

std::mutex g_table_lock;
std::map<int, HANDLE>& children() {
    static std::map<int, HANDLE> table;
    return table;
}
std::vector<HANDLE>& kept_jobs() {
    static std::vector<HANDLE> jobs;
    return jobs;
}

} // namespace

void remember_child(int pid, HANDLE process) {
    std::lock_guard<std::mutex> lock(g_table_lock);
    children()[pid] = process;
}

void forget_child(int pid) {
    std::lock_guard<std::mutex> lock(g_table_lock);
    children().erase(pid);
}

HANDLE find_child_handle(int pid) {
    std::lock_guard<std::mutex> lock(g_table_lock);
    const auto it = children().find(pid);
    return it == children().end() ? nullptr : it->second;
}

void keep_job_open(HANDLE job) {
    std::lock_guard<std::mutex> lock(g_table_lock);
    kept_jobs().push_back(job);
}

} // namespace win

struct ProcessNative {
    win::UniqueHandle process, thread, job;
    int pid = -1;
    bool terminated = false;
    win::UniqueHandle in, out, err;
};

namespace {

using win::env_value;
using win::UniqueHandle;

bool is_file(const std::wstring& path) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring folder_of(const std::wstring& path) {
    const std::size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

// Where a bare program name is looked for: beside the host, the system folders, then PATH. The
// current directory is not searched, so a file dropped into a node's working folder is never
// started in place of the real program.
std::wstring resolve_program(const std::string& program) {
    std::wstring name = win::widen(program);
    const std::size_t last_separator = name.find_last_of(L"\\/");
    const std::size_t dot = name.find_last_of(L'.');
    const bool has_extension =
        dot != std::wstring::npos && dot > 0 && (last_separator == std::wstring::npos || dot > last_separator + 1);
    if (last_separator != std::wstring::npos) {
        // A path names the file itself; like a bare name, it may leave out ".exe".
        if (!has_extension && !is_file(name) && is_file(name + L".exe")) return name + L".exe";
        return name;
    }

    std::vector<std::wstring> dirs;
    wchar_t buffer[MAX_PATH];
    const DWORD own = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    if (own > 0 && own < MAX_PATH) dirs.push_back(folder_of(std::wstring(buffer, own)));
    if (const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH); n > 0 && n < MAX_PATH) dirs.emplace_back(buffer, n);
    if (const UINT n = ::GetWindowsDirectoryW(buffer, MAX_PATH); n > 0 && n < MAX_PATH) dirs.emplace_back(buffer, n);
    const std::wstring path = env_value(L"PATH");
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring dir = path.substr(start, end - start);
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (!dir.empty()) dirs.push_back(dir);
        start = end + 1;
    }
    for (const auto& dir : dirs) {
        const std::wstring base = dir + (dir.back() == L'\\' || dir.back() == L'/' ? L"" : L"\\") + name;
        if (!has_extension) {
            for (const wchar_t* ext : {L".exe", L".com"}) {
                if (is_file(base + ext)) return base + ext;
            }
        } else if (is_file(base)) {
            return base;
        }
    }
    return {};
}

// The child's end of one standard stream, inheritable; `parent_end` receives our side of a pipe.
Result<void> plan_stdio(Stdio how, DWORD std_id, UniqueHandle& parent_end, UniqueHandle& child_end) {
    const bool child_reads = std_id == STD_INPUT_HANDLE;
    switch (how) {
    case Stdio::pipe: {
        UniqueHandle r, w;
        if (auto made = win::create_pipe(r, w, 64 * 1024); !made) return made;
        child_end = child_reads ? std::move(r) : std::move(w);
        parent_end = child_reads ? std::move(w) : std::move(r);
        break;
    }
    case Stdio::null: {
        child_end.reset(::CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!child_end.valid()) return error(last_os_error_text());
        break;
    }
    case Stdio::inherit: {
        // A private copy: the same console or file handle may stand for two streams, and the
        // list of inherited handles must not name one twice.
        HANDLE own = ::GetStdHandle(std_id);
        HANDLE copy = nullptr;
        if (own && own != INVALID_HANDLE_VALUE &&
            ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS)) {
            child_end.reset(copy);
        } else {
            child_end.reset(::CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
            if (!child_end.valid()) return error(last_os_error_text());
        }
        break;
    }
    }
    if (!::SetHandleInformation(child_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return error(last_os_error_text());
    return {};
}

// A job holding the child and, on their own, its children, so terminating the job ends the whole
// tree; unless the child must outlive the host, the job also ends it when its last handle closes.
Result<UniqueHandle> make_job(bool end_with_host) {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) return error(last_os_error_text());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (end_with_host) limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return error(last_os_error_text());
    return job;
}

class AttributeList {
public:
    Result<void> init(HANDLE* handles, std::size_t count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        m_storage.resize(size);
        m_list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.data());
        if (!::InitializeProcThreadAttributeList(m_list, 1, 0, &size)) {
            m_list = nullptr;
            return error(last_os_error_text());
        }
        if (!::UpdateProcThreadAttribute(m_list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                         nullptr, nullptr))
            return error(last_os_error_text());
        return {};
    }
    ~AttributeList() {
        if (m_list) ::DeleteProcThreadAttributeList(m_list);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return m_list; }

private:
    std::vector<char> m_storage;
    LPPROC_THREAD_ATTRIBUTE_LIST m_list = nullptr;
};

} // namespace

ChildProcess::ChildProcess(std::unique_ptr<ProcessNative> native) : m_native(std::move(native)) {}

ChildProcess::~ChildProcess() {
    if (!m_native) return;
    win::forget_child(m_native->pid);
    // Closing the job would end the tree; an instance dropped without terminate() leaves its
    // process running, as on POSIX, until the host itself ends.
    if (!m_native->terminated && m_native->job.valid() &&
        ::WaitForSingleObject(m_native->process.get(), 0) != WAIT_OBJECT_0) {
        win::keep_job_open(m_native->job.release());
    }
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const SpawnOptions& options) {
    const std::wstring application = resolve_program(options.program);
    if (application.empty()) return error(os_error_text(ERROR_FILE_NOT_FOUND));

    auto native = std::make_unique<ProcessNative>();
    UniqueHandle child_in, child_out, child_err;
    if (auto r = plan_stdio(options.in, STD_INPUT_HANDLE, native->in, child_in); !r) return Error{r.error()};
    if (auto r = plan_stdio(options.out, STD_OUTPUT_HANDLE, native->out, child_out); !r) return Error{r.error()};
    if (auto r = plan_stdio(options.err, STD_ERROR_HANDLE, native->err, child_err); !r) return Error{r.error()};

    // Only the three stream ends reach the child, whatever other handle of the host is
    // inheritable at this moment (another thread may be starting a child of its own).
    HANDLE inherited[3] = {child_in.get(), child_out.get(), child_err.get()};
    AttributeList attributes;
    if (auto r = attributes.init(inherited, 3); !r) return Error{r.error()};

    auto job = make_job(!options.outlives_host);
    if (!job) return Error{job.error()};

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_in.get();
    si.StartupInfo.hStdOutput = child_out.get();
    si.StartupInfo.hStdError = child_err.get();
    si.lpAttributeList = attributes.get();

    std::wstring line = win::widen(win::command_line(options.program, options.args));
    const std::wstring cwd = win::widen(options.cwd);
    PROCESS_INFORMATION pi{};
    // Suspended until it is in the job, so that nothing it starts can escape the job.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                          cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi)) {
        return error(last_os_error_text());
    }
    native->process.reset(pi.hProcess);
    native->thread.reset(pi.hThread);
    native->pid = static_cast<int>(pi.dwProcessId);
    if (!::AssignProcessToJobObject(job.value().get(), pi.hProcess)) {
        const int code = last_os_error();
        ::TerminateProcess(pi.hProcess, 1);
        return error(os_error_text(code));
    }
    native->job = std::move(job.value());
    ::ResumeThread(pi.hThread);
    win::remember_child(native->pid, pi.hProcess);
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(native)));
}

std::unique_ptr<WriteStream> ChildProcess::take_stdin() {
    if (!m_native->in.valid()) return nullptr;
    return std::make_unique<win::HandleWriteStream>(std::move(m_native->in));
}

std::unique_ptr<ReadStream> ChildProcess::take_stdout() {
    if (!m_native->out.valid()) return nullptr;
    return std::make_unique<win::HandleReadStream>(std::move(m_native->out));
}

std::unique_ptr<ReadStream> ChildProcess::take_stderr() {
    if (!m_native->err.valid()) return nullptr;
    return std::make_unique<win::HandleReadStream>(std::move(m_native->err));
}

int ChildProcess::pid() const { return m_native->pid; }

Result<void> ChildProcess::terminate() {
    m_native->terminated = true;
    if (m_native->job.valid() && ::TerminateJobObject(m_native->job.get(), 1)) return {};
    if (::TerminateProcess(m_native->process.get(), 1)) return {};
    // Already ended: access is denied to a process that has exited, which is no failure here.
    if (::WaitForSingleObject(m_native->process.get(), 0) == WAIT_OBJECT_0) return {};
    return error(last_os_error_text());
}

Result<int> ChildProcess::wait() {
    if (::WaitForSingleObject(m_native->process.get(), INFINITE) == WAIT_FAILED) return error(last_os_error_text());
    DWORD code = 0;
    if (!::GetExitCodeProcess(m_native->process.get(), &code)) return error(last_os_error_text());
    return static_cast<int>(code);
}

} // namespace qvn::sys
