// Child processes with pipes for the node bridge.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sys/error.h"
#include "sys/stream.h"

namespace qvn::sys {

enum class Stdio { pipe, null, inherit };

struct SpawnOptions {
    std::string program;           // looked up on PATH when it has no directory part
    std::vector<std::string> args; // without the program name
    std::string cwd;               // empty: the host's own working directory
    Stdio in = Stdio::pipe;
    Stdio out = Stdio::pipe;
    Stdio err = Stdio::pipe;
    // Keeps running after the host ends (an ssh tunnel the next start can find again); terminate()
    // still ends it and its children.
    bool outlives_host = false;
};

struct ProcessNative;

// A started process. It runs in its own process group so terminate() also ends whatever a
// wrapping shell started. Destroying an instance closes its pipes without terminating it;
// the process is then reaped in the background when it ends.
class ChildProcess {
public:
    // Starts the process; the error text is the OS description of the failure.
    [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> spawn(const SpawnOptions& options);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Pipe ends, each handed out once; null when the stream was not a pipe or was taken already.
    std::unique_ptr<WriteStream> take_stdin();
    std::unique_ptr<ReadStream> take_stdout();
    std::unique_ptr<ReadStream> take_stderr();

    int pid() const;
    // Ends the process (and its group) at once, like a hard kill with exit code 1.
    Result<void> terminate();
    // Waits without a time limit; yields the exit code, or 128 + signal when killed.
    Result<int> wait();

private:
    explicit ChildProcess(std::unique_ptr<ProcessNative> native);
    std::unique_ptr<ProcessNative> m_native;
};

} // namespace qvn::sys
