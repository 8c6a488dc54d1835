/*
 * Builds a protected security descriptor whose DACL grants full control only to the user of the
 * process token, plus the SECURITY_ATTRIBUTES that point at it. init must succeed before
 * attributes() or user() are used, since both read what it fills.
 */
#include "sys/win32/security.h"

#include <aclapi.h>

#include "sys/win32/handle.h"

namespace qvn::sys::win {

Result<void> OwnerOnlySecurity::init() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return error(last_os_error_text());
    UniqueHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    m_user.resize(size);
    if (!::GetTokenInformation(token.get(), TokenUser, m_user.data(), size, &size)) return error(last_os_error_text());

    EXPLICIT_ACCESSW entry{};
    entry.grfAccessPermissions = GENERIC_ALL;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
    entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(user());
    PACL acl = nullptr;
    if (const DWORD rc = ::SetEntriesInAclW(1, &entry, nullptr, &acl); rc != ERROR_SUCCESS)
        return error(os_error_text(static_cast<int>(rc)));
    // SetEntriesInAclW allocates the ACL for LocalFree; m_acl must outlive m_sd, which points at
    // it.
    m_acl.reset(acl);
    if (!::InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&m_sd, TRUE, m_acl.get(), FALSE) ||
        !::SetSecurityDescriptorControl(&m_sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED) ||
        !::SetSecurityDescriptorOwner(&m_sd, user(), FALSE))
        return error(last_os_error_text());
    m_attributes.nLength = sizeof m_attributes;
    m_attributes.lpSecurityDescriptor = &m_sd;
    m_attributes.bInheritHandle = FALSE;
    return {};
}

} // namespace qvn::sys::win
