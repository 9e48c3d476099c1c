/*
 * Reads dictionaries.xml into name-keyed translation tables and answers lookups from them. The
 * constructor runs loadFile, which parses and resolves the document, and then parse, which walks
 * the Dictionary elements and hands each one to loadDictionary. loaded_ is set by loadFile and
 * cleared again by parse when the root is missing, so it stays true only when both steps succeed.
 * After construction the tables are only read, by translate and find, and both look a name up by
 * its upper-cased form.
 */
#include "intake/mapping/MappingDictionaries.h"

#include "stdext/Logging/Log.h"
#include "stdext/StringUtils.h"
#include "stdext/XmlDocument.h"

#include <fmt/format.h>
#include <tinyxml2.h>

#include <utility>

namespace {

// The true argument turns on entity processing, and whitespace is kept, so attribute values such
// as sources and targets are not trimmed or collapsed.
std::unique_ptr<tinyxml2::XMLDocument> newDocument() {
    return std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
}

// The element as compact XML, for a log line: no line end at the end.
std::string printed(const tinyxml2::XMLElement& element) {
    tinyxml2::XMLPrinter printer(nullptr, true);
    element.Accept(&printer);
    // CStrSize counts the terminating null, so one byte is dropped; an empty printer gives "".
    return std::string(printer.CStr(), printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0);
}

}  // namespace

MappingDictionaries::MappingDictionaries(std::filesystem::path file)
    : file_(std::move(file)), document_(newDocument()) {
    loadFile();
    parse();
    if (loaded_) stdext::getLog().info("Dictionaries loaded");
}

MappingDictionaries::~MappingDictionaries() = default;

void MappingDictionaries::loadFile() {
    if (document_->LoadFile(file_.c_str()) == tinyxml2::XML_SUCCESS) {
        stdext::resolveXmlDocument(*document_);
        loaded_ = true;
        return;
    }
    // A failed parse may leave part of the file behind: nothing reads it.
    document_ = newDocument();
    stdext::getLog().error(fmt::format("Could not load mapping dictionaries file {}", file_.string()));
}

void MappingDictionaries::parse() {
    if (!loaded_) {
        stdext::getLog().warning("Canceled loading dictionaries");
        return;
    }
    // Only a top-level Dictionaries element counts as the root; one nested deeper is not found.
    const tinyxml2::XMLElement* root = document_->FirstChildElement("Dictionaries");
    if (root == nullptr) {
        loaded_ = false;
        stdext::getLog().error("Syntax error in dictionaries.xml. Root node not found.");
        return;
    }
    for (const tinyxml2::XMLElement* dictionary = root->FirstChildElement("Dictionary"); dictionary != nullptr;
         dictionary = dictionary->NextSiblingElement("Dictionary")) {
        const char* name = dictionary->Attribute("name");
        if (name == nullptr || *name == '\0') {
            stdext::getLog().warning("Dictionary without a 'name' attribute found.");
            continue;
        }
        loadDictionary(name, dictionary);
    }
}

void MappingDictionaries::loadDictionary(const std::string& name, const tinyxml2::XMLElement* dictionary) {
    Dictionary table;
    // Presence alone sets hasDefault, so default="" makes every unlisted value translate to "".
    if (const char* defaultValue = dictionary->Attribute("default")) {
        table.hasDefault = true;
        table.defaultValue = defaultValue;
    }
    for (const tinyxml2::XMLElement* item = dictionary->FirstChildElement("item"); item != nullptr;
         item = item->NextSiblingElement("item")) {
        const char* source = item->Attribute("source");
        const char* target = item->Attribute("target");
        if (source == nullptr || target == nullptr) {
            stdext::getLog().warning(
                fmt::format("The attribute \"source\" or \"target\" is missing in dictionary \"{}\" in item: {}", name,
                            printed(*item)));
            continue;
        }
        if (*source == '\0' || *target == '\0') {
            stdext::getLog().warning(fmt::format(
                "Invalid dictionary item. The attributes source and target must not be empty (source: {}, target: {})",
                source, target));
            continue;
        }
        // Plain assignment means a later item with the same source overwrites the earlier target.
        table.items[source] = target;
    }
    // The table is replaced whole, not merged, when an earlier name differs only in case, e.g.
    // "hl7 table 0001" after "HL7 Table 0001".
    dictionaries_[stdext::toUpper(name)] = std::move(table);
}

void MappingDictionaries::translate(const std::string& dictionaryName, const std::string& value,
                                    std::string& out) const {
    // Upper-casing the caller's name here matches the keys written by loadDictionary.
    const auto table = dictionaries_.find(stdext::toUpper(dictionaryName));
    if (table == dictionaries_.end()) {
        stdext::getLog().warning(fmt::format("Dictionary not found: {}", dictionaryName));
        return;
    }
    const Dictionary& dictionary = table->second;
    if (const auto item = dictionary.items.find(value); item != dictionary.items.end()) {
        out = item->second;
        return;
    }
    if (dictionary.hasDefault) {
        out = dictionary.defaultValue;
        return;
    }
    // An optional field left empty is no missing entry: a warning for every
    // such value would bury the ones that tell of a real gap.
    if (value.empty()) return;
    // table->first is the stored key, so the warning names the dictionary in upper case.
    stdext::getLog().warning(fmt::format("Found no entry for '{}' in dictionary '{}'", value, table->first));
}

const MappingDictionaries::Dictionary* MappingDictionaries::find(const std::string& dictionaryName) const {
    const auto table = dictionaries_.find(stdext::toUpper(dictionaryName));
    // The pointer stays valid while the object lives, because the tables are never changed after
    // construction.
    return table == dictionaries_.end() ? nullptr : &table->second;
}
