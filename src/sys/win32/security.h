// Access lists for the host's private files (ssh keys): the current user alone.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "sys/error.h"

namespace qvn::sys::win {

// A security descriptor whose access list is protected (nothing inherited from the parent
// folder, so no group or administrator entry of the profile reaches the keys) and holds one
// entry: full control for the current user, passed on to what is created inside.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity() = default;
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    [[nodiscard]] Result<void> init();
    // For CreateFileW / CreateDirectoryW; not inheritable as a handle.
    SECURITY_ATTRIBUTES* attributes() { return &m_attributes; }
    PACL acl() const { return m_acl.get(); }
    PSID user() { return reinterpret_cast<TOKEN_USER*>(m_user.data())->User.Sid; }

private:
    struct LocalFreeAcl {
        void operator()(ACL* acl) const { ::LocalFree(acl); }
    };
    std::vector<char> m_user; // TOKEN_USER of the process token
    std::unique_ptr<ACL, LocalFreeAcl> m_acl;
    SECURITY_DESCRIPTOR m_sd{};
    SECURITY_ATTRIBUTES m_attributes{};
};

} // namespace qvn::sys::win
