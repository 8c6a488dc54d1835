/*
 * Windows versions of the host's file helpers: the temp and per-user data folders, path joining,
 * and writing private and ordinary files. Private folders and files get the owner-only access list
 * from OwnerOnlySecurity. A folder that already exists must be a real directory owned by the
 * current user before its access is narrowed again. Ordinary writes go to a uniquely named
 * temporary file beside the target, which then replaces the target in one move.
 */
#include "sys/files.h"

#include <windows.h>

#include <aclapi.h>
#include <shlobj.h>

#include "sys/secure_random.h"
#include "sys/win32/handle.h"
#include "sys/win32/security.h"

namespace qvn::sys {

namespace {

using win::env_value;
using win::narrow;
using win::UniqueHandle;
using win::widen;

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Creates the missing parents of `path` with default access.
Result<void> make_parents(const std::string& path) {
    // Skip a drive ("C:\") or a share ("\\server\share\") prefix: those are never created.
    std::size_t start = 0;
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        start = path.find_first_of("\\/", 2);
        if (start != std::string::npos) start = path.find_first_of("\\/", start + 1);
        // A share name with nothing after it has no parents to create.
        if (start == std::string::npos) return {};
    } else if (path.size() >= 2 && path[1] == ':') {
        start = 2;
    }
    // Only prefixes ending at a separator are created, so the last component never is: for
    // \\server\share\a\b the first one made is \\server\share\a, and for C:\x\y only C:\x. A
    // component that already exists is no error.
    for (std::size_t pos = path.find_first_of("\\/", start + 1); pos != std::string::npos;
         pos = path.find_first_of("\\/", pos + 1)) {
        const std::wstring part = widen(path.substr(0, pos));
        if (!::CreateDirectoryW(part.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
            return error(last_os_error_text());
    }
    return {};
}

std::wstring known_folder(REFKNOWNFOLDERID id) {
    wchar_t* path = nullptr;
    std::wstring out;
    // KF_FLAG_CREATE makes the folder if it is missing. On failure the result stays empty, so
    // callers fall back to the environment.
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path)) && path) out = path;
    ::CoTaskMemFree(path);
    return out;
}

Result<void> write_handle(HANDLE handle, std::string_view content) {
    // The stream takes ownership of the handle, so the file is closed when this returns, whether
    // or not the write succeeded.
    win::HandleWriteStream out(UniqueHandle{handle});
    return out.write_all(content.data(), content.size());
}

} // namespace

std::string user_temp_dir() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
    // A result above MAX_PATH is the buffer size needed, not a path, and is treated like a
    // failure.
    std::string dir = n > 0 && n <= MAX_PATH ? narrow(std::wstring_view(buffer, n)) : std::string();
    if (dir.empty()) dir = narrow(env_value(L"USERPROFILE")) + "\\AppData\\Local\\Temp";
    while (dir.size() > 3 && is_separator(dir.back())) dir.pop_back();
    return dir;
}

std::string user_data_dir() {
    std::wstring base = known_folder(FOLDERID_LocalAppData);
    if (base.empty()) base = env_value(L"LOCALAPPDATA");
    if (base.empty()) base = env_value(L"USERPROFILE") + L"\\AppData\\Local";
    return narrow(base) + "\\quorvane";
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return is_separator(dir.back()) ? dir + name : dir + "\\" + name;
}

Result<void> ensure_private_dir(const std::string& path) {
    if (auto parents = make_parents(path); !parents) return parents;
    win::OwnerOnlySecurity acl;
    if (auto made = acl.init(); !made) return made;
    const std::wstring wpath = widen(path);
    // A folder created here already carries the owner-only list and needs none of the checks
    // below.
    if (::CreateDirectoryW(wpath.c_str(), acl.attributes())) return {};
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return error(last_os_error_text());

    // It was there already: it must be a real folder (no junction or link to elsewhere) that
    // belongs to this user; its access is then narrowed to the user again.
    const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return error(last_os_error_text());
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        return error("el directorio de claves " + path + " no es un directorio propio (es un enlace o un archivo)");
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (const DWORD rc = ::GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                                 nullptr, nullptr, nullptr, &sd);
        rc != ERROR_SUCCESS)
        return error(os_error_text(static_cast<int>(rc)));
    // owner points into sd, so it is compared before sd is freed.
    const bool ours = owner && ::EqualSid(owner, acl.user());
    ::LocalFree(sd);
    if (!ours) return error("el directorio de claves " + path + " pertenece a otro usuario");
    // The protected flag keeps inherited entries from the parent folder out of the new list.
    if (const DWORD rc = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(wpath.c_str()), SE_FILE_OBJECT,
                                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                 nullptr, nullptr, acl.acl(), nullptr);
        rc != ERROR_SUCCESS)
        return error(os_error_text(static_cast<int>(rc)));
    return {};
}

Result<void> write_private_file(const std::string& dir, const std::string& name, std::string_view content) {
    const std::wstring path = widen(join_path(dir, name));
    // A fresh file each time: whatever sat under the name (a link, a file with wider access) is
    // gone before the key is written. Deleting a link removes the link, not its target.
    if (!::DeleteFileW(path.c_str())) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND) return error(os_error_text(static_cast<int>(code)));
    }
    win::OwnerOnlySecurity acl;
    if (auto made = acl.init(); !made) return made;
    // CREATE_NEW fails if anything took the name again after the delete, and share mode 0 lets no
    // other handle open the file while it is written.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, acl.attributes(), CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return error(last_os_error_text());
    return write_handle(file, content);
}

Result<void> remove_file(const std::string& path) {
    if (!::DeleteFileW(widen(path).c_str())) {
        const DWORD code = ::GetLastError();
        // A file or folder that is already gone counts as removed.
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            return error(os_error_text(static_cast<int>(code)));
    }
    return {};
}

Result<std::string> read_file(const std::string& path) {
    // Read and delete sharing lets other readers open the file and lets it be replaced or deleted
    // while it is being read.
    UniqueHandle file(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return error(last_os_error_text());
    win::HandleReadStream in(std::move(file));
    std::string text;
    char buffer[4096];
    for (;;) {
        auto got = in.read(buffer, sizeof buffer);
        if (!got) return Error{got.error()};
        // A read of zero bytes is the end of the file; the content is collected in 4096-byte
        // chunks until then.
        if (got.value() == 0) return text;
        text.append(buffer, got.value());
    }
}

Result<void> write_file_atomic(const std::string& path, std::string_view content, bool /*executable*/) {
    if (auto parents = make_parents(path); !parents) return parents;
    unsigned char salt[8];
    if (auto random = fill_random(salt, sizeof salt); !random) return random;
    std::string suffix;
    // Eight random bytes become sixteen hex digits; together with the process id they make the
    // temporary name unlikely to clash with another writer's.
    for (const unsigned char b : salt) suffix += "0123456789abcdef"[b >> 4], suffix += "0123456789abcdef"[b & 15];
    const std::wstring tmp = widen(path + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" + suffix);
    HANDLE file = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return error(last_os_error_text());
    if (auto written = write_handle(file, content); !written) {
        ::DeleteFileW(tmp.c_str());
        return written;
    }
    // MOVEFILE_WRITE_THROUGH returns only after the move is flushed. The temporary file is deleted
    // whenever the write or the move fails.
    if (!::MoveFileExW(tmp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const int code = last_os_error();
        ::DeleteFileW(tmp.c_str());
        return error(os_error_text(code));
    }
    return {};
}

} // namespace qvn::sys
