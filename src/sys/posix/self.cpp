/*
 * Reports the path of the running executable and replaces the process image with another program.
 */
#include "sys/self.h"

#include <unistd.h>

#include <cerrno>

namespace qvn::sys {

namespace {

// Resolved at start, before anything can replace the file.
const std::string g_executable = [] {
    char path[4096];
    // readlink adds no terminator, so its returned length bounds the string; on failure the link
    // path itself is kept.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("/proc/self/exe");
}();

} // namespace

const std::string& own_executable() { return g_executable; }

Error replace_process(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    // execv takes non-const char pointers, so they point into a local copy; args[0] becomes the
    // new argv[0].
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // execv returns only on failure, leaving errno set.
    return error(last_os_error_text());
}

} // namespace qvn::sys
