/*
 * Turns a null services pointer into one shared, immutable set of empty members.
 */
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

const WorldServices& services_or_none(const std::shared_ptr<const WorldServices>& services) {
  static const WorldServices none;
  return services ? *services : none;
}

}  // namespace qv::gateway
