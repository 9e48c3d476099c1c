#pragma once

#include "intake/mapping/MappingConfiguration.h"
#include "resources/DefaultDocuments.h"

#include "config/WellKnownPaths.h"
#include "platform/Resource.h"

#include "support/MemoryLog.h"
#include "support/ScopedProgramData.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace resources_test {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file as the directory watcher hands it over: read in text mode, CR LF
// delivered as LF.
inline std::string readAsText(const fs::path& path) {
    std::string text = readFile(path);
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        result.push_back(text[i]);
    }
    return result;
}

inline std::string_view mappingResource() {
    return platform::findResource(resources::DefaultDocumentType, resources::MappingDocumentId);
}
inline std::string_view dictionariesResource() {
    return platform::findResource(resources::DefaultDocumentType, resources::DictionariesDocumentId);
}

// A workspace whose config folder holds the embedded default documents, as
// the start-up writes them, loaded into a MappingConfiguration; an in-memory log.
class DefaultDocumentsTest : public testing::Test {
protected:
    DefaultDocumentsTest() {
        fs::create_directories(getConfigDirectory());
        writeFile(getMappingFile(), mappingResource());
        writeFile(getDictionariesFile(), dictionariesResource());
        configuration_ = std::make_unique<MappingConfiguration>();
    }

    const MappingConfiguration& configuration() const { return *configuration_; }

    testing_support::ScopedProgramData programData_;
    testing_support::ScopedMemoryLog log_;
    std::unique_ptr<MappingConfiguration> configuration_;
};

}  // namespace resources_test
