#pragma once

#include <cstddef>
#include <string_view>

// Files embedded in the executable at build time (corvane_embed_resources in
// CMake), found by type and id as Windows finds integer-named resources.
namespace platform {

// Called by the generated source before main; not for other callers.
void registerResource(int type, int id, const char* data, std::size_t size);

// The exact stored bytes of a resource, or an empty view when the executable
// does not carry it. The bytes live as long as the process.
std::string_view findResource(int type, int id);

}  // namespace platform
