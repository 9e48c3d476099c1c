/*
 * Turns a folder attribute into a path, giving the caller's default with a warning when the text
 * is missing or empty.
 */
#include "config/FolderAttribute.h"

#include "stdext/Logging/Log.h"
#include "stdext/XmlAttributes.h"

#include <fmt/format.h>
#include <tinyxml2.h>

#include <string>

namespace Config {

std::filesystem::path readFolderAttribute(const tinyxml2::XMLElement& element, const char* name,
                                          const std::filesystem::path& defaultFolder) {
    std::string text;
    readXmlAttribute(&element, name, text);
    // Any non-empty text is taken as written, even a relative path or blanks only.
    if (!text.empty()) return std::filesystem::path(text);
    stdext::getLog().warning(fmt::format(R"(The attribute "{}" of "{}" is missing or empty. Using "{}" instead.)",
                                         name, element.Name(), defaultFolder.string()));
    return defaultFolder;
}

}  // namespace Config
