// Byte streams the node bridge reads from and writes to: pipe ends and socket handles.
#pragma once

#include <cstddef>
#include <memory>

#include "sys/error.h"

namespace qvn::sys {

class ReadStream {
public:
    virtual ~ReadStream() = default;
    // Reads at most `size` bytes into `buf`; 0 means the end of the stream. Interrupted reads are
    // retried; the error text is an OS description.
    virtual Result<std::size_t> read(char* buf, std::size_t size) = 0;
    // Bytes a read would return now without waiting; 0 when none or when the stream cannot tell.
    virtual std::size_t ready() { return 0; }
};

class WriteStream {
public:
    virtual ~WriteStream() = default;
    // Writes every byte or fails with an OS description.
    virtual Result<void> write_all(const char* data, std::size_t size) = 0;
    virtual Result<void> flush() = 0;
    // Makes a write blocked in another thread return with an error (a socket is shut down);
    // for pipes nothing can be done here, the peer process has to go away instead.
    virtual void abort() {}
};

// A connected pair of pipe ends, used by tests and the benchmark as a stand-in stream.
struct PipePair {
    std::unique_ptr<ReadStream> read_end;
    std::unique_ptr<WriteStream> write_end;
};
Result<PipePair> make_pipe();

} // namespace qvn::sys
