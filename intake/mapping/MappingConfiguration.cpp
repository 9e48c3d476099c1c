/*
 * Loads the XML mapping file once into a tinyxml2 document held by the process-wide instance and
 * answers look-ups on its Mapping elements: by ID, by file extension, content identifiers, code
 * pages and the expected values of Actions. A load that fails logs a reason and leaves an empty
 * document, so every later look-up finds no root and logs a fault instead of reading part of a
 * tree. Free functions combine a mapping's code page with the general configuration's, with 0 when
 * neither gives one. getAction and getActionValue work on a Mapping element that a caller found
 * earlier.
 */
#include "intake/mapping/MappingConfiguration.h"

#include "config/Settings.h"
#include "config/WellKnownPaths.h"

#include "stdext/Logging/Log.h"
#include "stdext/StringUtils.h"
#include "stdext/XmlDocument.h"

#include <fmt/format.h>
#include <tinyxml2.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

// Entities are processed and whitespace in texts is kept as written, so text values are compared
// exactly; parseCodePage trims blanks itself.
std::unique_ptr<tinyxml2::XMLDocument> newDocument() {
    return std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
}

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// Space plus the range tab to carriage return (tab, line feed, vertical tab, form feed, carriage
// return).
bool isBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A decimal number with optional blanks around it; nullopt for anything else
// (a sign, other characters, a number beyond 32 bits).
std::optional<unsigned> parseCodePage(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    // For example, " 1252\n" gives 1252, while "1252x" (end falls short), "+1252" (explicit sign),
    // "" and "4294967296" (out of range) all give nullopt.
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '-' || text.front() == '+' || error != std::errc() ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// load runs here, so the single instance has read the file before instance() first returns.
MappingConfiguration::MappingConfiguration() : document_(newDocument()), dictionaries_(getDictionariesFile()) {
    load();
}

MappingConfiguration::~MappingConfiguration() = default;

MappingConfiguration& MappingConfiguration::instance() {
    static MappingConfiguration configuration;
    return configuration;
}

void MappingConfiguration::load() {
    // The path is kept so every error message names the file it read.
    mappingFile_ = getMappingFile();
    if (const tinyxml2::XMLError error = document_->LoadFile(mappingFile_.c_str()); error != tinyxml2::XML_SUCCESS) {
        // What is wrong with the file, for whoever has to mend it.
        std::string reason;
        // Each tinyxml2 error gets its own wording; any error not named here is reported as
        // malformed, with the line tinyxml2 reports.
        switch (error) {
            case tinyxml2::XML_ERROR_FILE_NOT_FOUND:
                reason = fmt::format("missing mapping file {}", mappingFile_.string());
                break;
            case tinyxml2::XML_ERROR_EMPTY_DOCUMENT:
                reason = fmt::format("The mapping file {} is empty", mappingFile_.string());
                break;
            case tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED:
            case tinyxml2::XML_ERROR_FILE_READ_ERROR:
                reason =
                    fmt::format("The mapping file {} cannot be read: {}", mappingFile_.string(), document_->ErrorStr());
                break;
            default:
                reason = fmt::format("The mapping file {} is not well-formed (line {}): {}", mappingFile_.string(),
                                     document_->ErrorLineNum(), document_->ErrorStr());
        }
        // A failed parse may leave part of the file behind: the look-ups see
        // an empty document instead.
        document_ = newDocument();
        stdext::getLog().error(reason);
        return;
    }
    // Many threads read the document later: decode everything now.
    stdext::resolveXmlDocument(*document_);
    // Set only after a successful load and decode, never on the error path.
    loaded_ = true;
    stdext::getLog().info("Mapping loaded");
}

// Returns the first Mapping whose ID attribute equals id exactly, case included; a document
// without a root logs a fault even when id is null.
const tinyxml2::XMLElement* MappingConfiguration::findMapping(const char* id) const {
    const tinyxml2::XMLElement* root = document_->FirstChildElement("MappingConfiguration");
    if (root == nullptr) {
        stdext::getLog().error("mapping configuration fault");
        return nullptr;
    }
    if (id == nullptr) return nullptr;
    for (const tinyxml2::XMLElement* mapping = root->FirstChildElement("Mapping"); mapping != nullptr;
         mapping = mapping->NextSiblingElement("Mapping")) {
        const char* mappingId = mapping->Attribute("ID");
        if (mappingId != nullptr && std::strcmp(mappingId, id) == 0) return mapping;
    }
    return nullptr;
}

// The map is ordered by ID; a Mapping without an ID or with an absent or empty ContentIdentifier
// text is left out.
std::map<std::string, std::string> MappingConfiguration::getContentIdentifiers() const {
    std::map<std::string, std::string> identifiers;
    const tinyxml2::XMLElement* root = document_->FirstChildElement("MappingConfiguration");
    if (root == nullptr) {
        stdext::getLog().error("mapping configuration fault");
        return identifiers;
    }
    for (const tinyxml2::XMLElement* mapping = root->FirstChildElement("Mapping"); mapping != nullptr;
         mapping = mapping->NextSiblingElement("Mapping")) {
        const std::string id = orEmpty(mapping->Attribute("ID"));
        const tinyxml2::XMLElement* identifier = mapping->FirstChildElement("ContentIdentifier");
        const std::string expression = identifier != nullptr ? orEmpty(identifier->GetText()) : "";
        if (!id.empty() && !expression.empty()) identifiers.emplace(id, expression);  // the first of an ID stays
    }
    return identifiers;
}

// Returns the ID of the first Mapping in document order whose type is RegexPCRE, in any case, and
// which lists the extension exactly, case included: "hl7" does not match
// <Extension>HL7</Extension>. An empty string means no match.
std::string MappingConfiguration::getMappingIdByExtension(const char* extension) const {
    const tinyxml2::XMLElement* root = document_->FirstChildElement("MappingConfiguration");
    if (root == nullptr) {
        stdext::getLog().error("Mapping configuration fault");
        return "";
    }
    const std::string wanted = orEmpty(extension);
    stdext::Log& log = stdext::getLog();
    for (const tinyxml2::XMLElement* mapping = root->FirstChildElement("Mapping"); mapping != nullptr;
         mapping = mapping->NextSiblingElement("Mapping")) {
        const std::string id = orEmpty(mapping->Attribute("ID"));
        const tinyxml2::XMLElement* type = mapping->FirstChildElement("MappingType");
        if (type == nullptr) {
            log.debug(fmt::format("No mapping type defined in mapping: {}", id));
            continue;
        }
        const std::string typeText = orEmpty(type->GetText());
        if (stdext::compare(typeText, "RegexPCRE", CaseSensitivity::Insensitive) != 0) {
            log.debug(fmt::format("Unsupported mapping type ({}) defined in mapping: {}", typeText, id));
            continue;
        }
        const tinyxml2::XMLElement* extensions = mapping->FirstChildElement("FileExtensions");
        if (extensions == nullptr) {
            log.debug(fmt::format("No 'FileExtensions' node defined in mapping: {}", id));
            continue;
        }
        for (const tinyxml2::XMLElement* entry = extensions->FirstChildElement("Extension"); entry != nullptr;
             entry = entry->NextSiblingElement("Extension")) {
            const char* text = entry->GetText();
            // An empty Extension element matches only a null or empty extension; otherwise it is
            // skipped with a warning.
            if (text == nullptr) {
                log.warning(fmt::format("Empty extension in mapping: {}", id));
                if (wanted.empty()) return id;
            } else if (wanted == text) {
                return id;
            }
        }
    }
    return "";
}

// Every failure returns 0, which resolveCodePage takes as "no code page in the mapping"; a missing
// mapping warns, a missing or empty node logs only at debug level.
unsigned MappingConfiguration::getCodePage(const std::string& mappingId) const {
    const tinyxml2::XMLElement* mapping = findMapping(mappingId.c_str());
    stdext::Log& log = stdext::getLog();
    if (mapping == nullptr) {
        log.warning(fmt::format("Cannot get code page: mapping with id '{}' not found", mappingId));
        return 0;
    }
    const tinyxml2::XMLElement* codePage = mapping->FirstChildElement("CodePage");
    if (codePage == nullptr) {
        log.debug(fmt::format("Cannot get code page: no code page found in mapping {}", mappingId));
        return 0;
    }
    const char* text = codePage->GetText();
    if (text == nullptr) {
        log.debug(fmt::format("Cannot get code page: code page node is empty in mapping {}", mappingId));
        return 0;
    }
    // Read leniently, a text such as "1252x" would quietly become 1252 and
    // "utf-8" code page 0; neither is what the user wrote.
    const std::optional<unsigned> number = parseCodePage(text);
    if (!number) {
        log.warning(
            fmt::format("Cannot get code page: the code page '{}' in mapping {} is not a number", text, mappingId));
        return 0;
    }
    return *number;
}

// Looks only in the first Actions element and its first ExpectedValues, finds the first Value
// whose text equals value exactly, and maps its action attribute: <Value action="NEW">NW</Value>
// with value "NW" gives Action::New.
MappingConfiguration::Action MappingConfiguration::getAction(const std::string& value,
                                                             const tinyxml2::XMLElement* mapping) {
    stdext::Log& log = stdext::getLog();
    if (mapping == nullptr) {
        log.debug("no active mapping definition");
        return Action::Unknown;
    }
    const tinyxml2::XMLElement* actions = mapping->FirstChildElement("Actions");
    if (actions == nullptr) {
        log.debug("found no actions in mapping");
        return Action::Unknown;
    }
    const tinyxml2::XMLElement* expected = actions->FirstChildElement("ExpectedValues");
    if (expected == nullptr) {
        log.debug("found no action values in mapping");
        return Action::Unknown;
    }
    const tinyxml2::XMLElement* entry = expected->FirstChildElement("Value");
    if (entry == nullptr) {
        log.debug("found no action value in mapping");
        return Action::Unknown;
    }
    for (; entry != nullptr; entry = entry->NextSiblingElement("Value")) {
        const char* text = entry->GetText();
        // The first matching Value decides, so a match without an action attribute gives Unknown
        // even if a later Value would give more.
        if (text == nullptr || value != text) continue;
        const char* action = entry->Attribute("action");
        return action != nullptr ? toAction(action) : Action::Unknown;
    }
    return Action::Unknown;
}

// The reverse of getAction: in the Actions element whose ID equals actionsId, returns the text of
// the first Value whose action attribute equals actionText, case included, unlike toAction. For
// example, actionsId "A" and actionText "new" give the text of <Value action="new">.
std::string MappingConfiguration::getActionValue(const char* actionText, const tinyxml2::XMLElement* mapping,
                                                 std::string actionsId) {
    stdext::Log& log = stdext::getLog();
    if (mapping == nullptr) {
        log.debug("no active mapping definition");
        return "";
    }
    const tinyxml2::XMLElement* actions = mapping->FirstChildElement("Actions");
    if (actions == nullptr) {
        log.debug("found no actions in mapping");
        return "";
    }
    // The search starts at the first Actions element; when no ID matches, actions ends up null and
    // the "found no action values" path is taken.
    for (; actions != nullptr; actions = actions->NextSiblingElement("Actions")) {
        const char* id = actions->Attribute("ID");
        if (id != nullptr && actionsId == id) break;
    }
    const tinyxml2::XMLElement* expected = actions != nullptr ? actions->FirstChildElement("ExpectedValues") : nullptr;
    if (expected == nullptr) {
        log.debug("found no action values in mapping");
        return "";
    }
    const tinyxml2::XMLElement* entry = expected->FirstChildElement("Value");
    if (entry == nullptr) {
        log.debug("found no action value in mapping");
        return "";
    }
    // Checked only after the structure, so a mapping with no values logs that before a null
    // actionText returns.
    if (actionText == nullptr) return "";
    for (; entry != nullptr; entry = entry->NextSiblingElement("Value")) {
        const char* action = entry->Attribute("action");
        if (action != nullptr && std::strcmp(action, actionText) == 0) return orEmpty(entry->GetText());
    }
    return "";
}

// Case-insensitive, so "New", "NEW" and "new" all give Action::New; any other text gives Unknown.
MappingConfiguration::Action MappingConfiguration::toAction(const std::string& text) {
    if (stdext::compare(text, "new", CaseSensitivity::Insensitive) == 0) return Action::New;
    if (stdext::compare(text, "delete", CaseSensitivity::Insensitive) == 0) return Action::Delete;
    if (stdext::compare(text, "modify", CaseSensitivity::Insensitive) == 0) return Action::Modify;
    return Action::Unknown;
}

// Shortcut for the process-wide mapping instance and the general configuration's mapping settings.
unsigned resolveCodePage(const std::string& mappingId) {
    return resolveCodePage(MappingConfiguration::instance(), *Config::Settings::instance()->getMappingSettings(),
                           mappingId);
}

namespace {

// The code page of the configuration's Mapping section, else 0 (the system's).
unsigned configuredCodePage(const Config::MappingSettings& settings) {
    // 0 stands for "use the system code page" both here and for callers.
    stdext::Log& log = stdext::getLog();
    if (const unsigned codePage = settings.getCodePage(); codePage != 0) {
        log.debug(fmt::format("Found code page {} in general configuration.", codePage));
        return codePage;
    }
    log.debug("No special code page found. Use current system code page.");
    return 0;
}

}  // namespace

// The mapping's code page wins when it is not 0; otherwise the general configuration's is used,
// and 0 when that is not set either.
unsigned resolveCodePage(const MappingConfiguration& mapping, const Config::MappingSettings& settings,
                         const std::string& mappingId) {
    if (const unsigned codePage = mapping.getCodePage(mappingId); codePage != 0) {
        stdext::getLog().debug(fmt::format("Found code page {} in mapping file.", codePage));
        return codePage;
    }
    return configuredCodePage(settings);
}

unsigned resolveAnswerCodePage(const MappingConfiguration& mapping, const Config::MappingSettings& settings,
                               const std::string& messageType) {
    // A message type without a Mapping of that ID goes straight to the general configuration, so
    // getCodePage's "mapping not found" warning is not logged for it.
    if (mapping.findMapping(messageType.c_str()) == nullptr) return configuredCodePage(settings);
    return resolveCodePage(mapping, settings, messageType);
}

std::string dcmTagLabel(const tinyxml2::XMLElement* dcmTag) {
    const char* group = dcmTag != nullptr ? dcmTag->Attribute("group") : nullptr;
    const char* element = dcmTag != nullptr ? dcmTag->Attribute("element") : nullptr;
    return fmt::format("({},{})", group != nullptr ? group : "????", element != nullptr ? element : "????");
}
