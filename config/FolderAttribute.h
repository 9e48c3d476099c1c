#pragma once

#include <filesystem>

namespace tinyxml2 {
class XMLElement;
}

namespace Config {

// Reads a folder setting of a configuration element: the attribute's text is
// the folder's path in its native narrow form. A missing or empty attribute
// gives defaultFolder and logs the warning
//   The attribute "<name>" of "<element>" is missing or empty. Using "<defaultFolder>" instead.
// since an empty folder would put files relative to the working directory.
// Only reads the element; any thread.
std::filesystem::path readFolderAttribute(const tinyxml2::XMLElement& element, const char* name,
                                          const std::filesystem::path& defaultFolder);

}  // namespace Config
