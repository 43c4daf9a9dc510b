#include "engine/registry.h"

#include <algorithm>

namespace kelvara {

registry& socket_registry = *new registry;

void registry::remove(file* object) {
    auto it = std::find(objects_.begin(), objects_.end(), object);
    if (it != objects_.end()) objects_.erase(it);
    if (snapshot)
        std::replace(snapshot->begin(), snapshot->end(), object, static_cast<file*>(nullptr));
}

}  // namespace kelvara
