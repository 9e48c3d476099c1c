#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

// The value dictionaries of dictionaries.xml: named tables that translate one
// code of a sending system into the value the worklist stores ("1" of a GDT
// file becomes the sex "M"), and reverse tables for the HL7 answers.
//
//   <Dictionaries>
//     <Dictionary name="HL7 Table 0001" default="O" version="0.0" lastchange="06.09.2013">
//       <item source="M" target="M"/>
//     </Dictionary>
//   </Dictionaries>
//
// A Dictionary needs a non-empty name; its optional default (also when empty)
// is the result for a value that no item lists; without one such a value
// passes unchanged. An item needs a non-empty source and target. Names are
// found regardless of case (a later table whose name differs only in case
// replaces an earlier one); sources are matched byte for byte, and a later
// item with the same source replaces the earlier target. version and
// lastchange are descriptive. Other elements and comments are skipped.
//
// A broken or missing file never fails outwards: it is logged, and every
// translation then reports that its table is missing and keeps its value.
//
// Threads: built (and logged) by the constructor; afterwards only read, so
// translate may be called from any number of threads at once.
class MappingDictionaries {
public:
    struct Dictionary {
        std::unordered_map<std::string, std::string> items;  // source -> target
        bool hasDefault = false;                             // the default attribute was present
        std::string defaultValue;                            // its value ("" when absent)
    };

    // Loads and parses the file; logs what it finds and never throws for the
    // file's content or absence.
    explicit MappingDictionaries(std::filesystem::path file);
    ~MappingDictionaries();

    MappingDictionaries(const MappingDictionaries&) = delete;
    MappingDictionaries& operator=(const MappingDictionaries&) = delete;

    // Sets out to the translation of value in the named dictionary: the
    // target of the item whose source equals value, else the dictionary's
    // default when it has one. Otherwise out is left as it is, with the
    // warning "Dictionary not found: {}" or, for a value that is not empty,
    // "Found no entry for '{}' in dictionary '{}'". out may be value itself
    // (translation in place): value is only read before out is written.
    void translate(const std::string& dictionaryName, const std::string& value, std::string& out) const;

    // True when the file was parsed and had its root element.
    bool isLoaded() const { return loaded_; }
    // The number of tables, and the table of that name (any case); null when
    // there is none.
    std::size_t size() const { return dictionaries_.size(); }
    const Dictionary* find(const std::string& dictionaryName) const;

private:
    void loadFile();
    void parse();
    void loadDictionary(const std::string& name, const tinyxml2::XMLElement* dictionary);

    bool loaded_ = false;
    std::filesystem::path file_;
    std::unique_ptr<tinyxml2::XMLDocument> document_;
    std::unordered_map<std::string, Dictionary> dictionaries_;  // key: stdext::toUpper of the name
};
