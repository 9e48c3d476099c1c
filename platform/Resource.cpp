/*
 * Keeps one process-wide map from a (type, id) pair to a view of embedded bytes, filled by
 * registerResource and read by findResource, both under the same mutex. The map is built on first
 * use, so registration from static initialisers finds it ready.
 */
#include "platform/Resource.h"

#include <map>
#include <mutex>
#include <utility>

namespace platform {
namespace {

struct Registry {
    std::mutex mutex;  // guards resources: registration runs in static initialisation
    std::map<std::pair<int, int>, std::string_view> resources;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

void registerResource(int type, int id, const char* data, std::size_t size) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // A second registration of the same pair replaces the first.
    r.resources[{type, id}] = std::string_view(data, size);
}

std::string_view findResource(int type, int id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.resources.find({type, id});
    return it == r.resources.end() ? std::string_view() : it->second;
}

}  // namespace platform
