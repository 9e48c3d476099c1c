#pragma once

// The mapping.xml and dictionaries.xml the program ships, written into the
// workspace's config folder as a first start would leave them.

#include "config/WellKnownPaths.h"
#include "platform/Resource.h"
#include "resources/DefaultDocuments.h"

#include <filesystem>
#include <fstream>
#include <string_view>

namespace testing_support {

inline void writeShippedDocuments() {
    std::filesystem::create_directories(getConfigDirectory());
    const auto write = [](const std::filesystem::path& path, int id) {
        const std::string_view text = platform::findResource(resources::DefaultDocumentType, id);
        std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    };
    write(getMappingFile(), resources::MappingDocumentId);
    write(getDictionariesFile(), resources::DictionariesDocumentId);
}

}  // namespace testing_support
