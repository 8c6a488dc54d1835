/*
 * Implements the per-user paths and file writes on POSIX. Paths come from environment variables
 * with fallbacks, and writes open with O_NOFOLLOW and O_CLOEXEC and report failures as errno
 * texts. ensure_private_dir creates the key directory, then checks the directory it actually
 * opened. write_private_file replaces a file inside such a directory with a fresh owner-only one.
 * write_file_atomic stages content in a uniquely named sibling before renaming it over the target.
 * Each write hands its new descriptor to write_fd, whose stream closes it when done.
 */
#include "sys/files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "sys/posix/fd.h"

namespace qvn::sys {

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string home_dir() {
    std::string home = env_or_empty("HOME");
    if (!home.empty()) return home;
    // HOME wins even over the password entry; with neither, "/" is used so the result is never
    // empty.
    if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_dir;
    return "/";
}

// mkdir -p for the parents of a path; the components are left with default access.
Result<void> make_parents(const std::string& path) {
    // Each '/' after the first character ends one parent: for "/a/b/c" it makes "/a" and "/a/b"
    // but not "c". Starting at 1 skips the empty prefix of an absolute path, and EEXIST means the
    // part is already there.
    for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return error(last_os_error_text());
    }
    return {};
}

Result<void> write_fd(int fd, std::string_view content) {
    // The stream takes ownership of fd and closes it when it goes out of scope, on success or on
    // error.
    FdWriteStream out(UniqueFd(fd), false);
    return out.write_all(content.data(), content.size());
}

} // namespace

std::string user_temp_dir() {
    std::string dir = env_or_empty("TMPDIR");
    if (dir.empty()) dir = "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string user_data_dir() {
    std::string base = env_or_empty("XDG_DATA_HOME");
    // A relative XDG path is invalid by definition and must be ignored.
    if (base.empty() || base[0] != '/') base = home_dir() + "/.local/share";
    return base + "/quorvane";
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    // Example: ("/a/", "k") and ("/a", "k") both give "/a/k"; an empty dir yields the bare name.
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

Result<void> ensure_private_dir(const std::string& path) {
    if (auto parents = make_parents(path); !parents) return parents;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return error(last_os_error_text());

    // The checks below use the opened descriptor, so they apply to this directory and not to
    // whatever the name points at later.
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        // O_NOFOLLOW on a final symbolic link fails with ELOOP, and a plain file fails O_DIRECTORY
        // with ENOTDIR.
        if (errno == ELOOP || errno == ENOTDIR) {
            return error("el directorio de claves " + path + " no es un directorio propio (es un enlace o un archivo)");
        }
        return error(last_os_error_text());
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return error(last_os_error_text());
    if (st.st_uid != ::geteuid()) return error("el directorio de claves " + path + " pertenece a otro usuario");
    // Any group or other bit is cut back, e.g. 0755 becomes 0700; an already private directory is
    // left untouched.
    if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) return error(last_os_error_text());
    return {};
}

Result<void> write_private_file(const std::string& dir, const std::string& name, std::string_view content) {
    UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirfd.valid()) return error(last_os_error_text());
    // A fresh inode each time: whatever sat under the name (a link, a file with wider access) is
    // gone before the key is written.
    if (::unlinkat(dirfd.get(), name.c_str(), 0) != 0 && errno != ENOENT) return error(last_os_error_text());
    // With the earlier unlink, O_EXCL makes this open fail if something recreated the name in
    // between, instead of reusing it.
    const int fd = ::openat(dirfd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return error(last_os_error_text());
    return write_fd(fd, content);
}

Result<void> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return error(last_os_error_text());
    return {};
}

Result<std::string> read_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return error(last_os_error_text());
    FdReadStream in(std::move(fd));
    std::string text;
    char buffer[4096];
    for (;;) {
        auto got = in.read(buffer, sizeof buffer);
        if (!got) return Error{got.error()};
        // A zero-byte read is end of file; an empty file gives an empty string.
        if (got.value() == 0) return text;
        text.append(buffer, got.value());
    }
}

Result<void> write_file_atomic(const std::string& path, std::string_view content, bool executable) {
    if (auto parents = make_parents(path); !parents) return parents;
    std::random_device rd;
    // The pid plus a random number keeps concurrent writers apart, and O_EXCL refuses a name that
    // already exists.
    const std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644);
    if (fd < 0) return error(last_os_error_text());
    if (auto written = write_fd(fd, content); !written) {
        ::unlink(tmp.c_str());
        return written;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // errno is saved first because the cleanup unlink may overwrite it.
        const int code = errno;
        ::unlink(tmp.c_str());
        return error(os_error_text(code));
    }
    return {};
}

} // namespace qvn::sys
