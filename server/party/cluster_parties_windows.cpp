#include "server/party/cluster_parties.h"

#include "core/validation_error.h"

namespace wvl::party {

// The Windows build has no bus: a server there is always one node.
std::unique_ptr<ClusterParties> make_cluster_parties(ClusterSetup) {
    throw ValidationError("--bus só existe no servidor para Linux");
}

}  // namespace wvl::party
