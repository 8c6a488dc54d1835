#include "bridge/provision.h"

namespace qvn::bridge {

Result<ProvisionResult> provision_node(const NodeSpec&, std::string_view) {
    return error("aprovisionamiento todavía no disponible");
}

} // namespace qvn::bridge
