#pragma once

#include "intake/mapping/MappingDictionaries.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

namespace Config {
class MappingSettings;
}

// The parsed mapping.xml: how order texts become worklist jobs and how HL7
// answers are filled, with the value dictionaries of dictionaries.xml.
//
//   <MappingConfiguration>
//     <Mapping ID="CSV mapping version 1.0">
//       <Format>csv</Format>                     description only
//       <MappingType>RegexPCRE</MappingType>     any case; eligible for the choice by extension
//       <CodePage>0</CodePage>                   Windows code page of the texts; 0: not given
//       <FileExtensions><Extension>csv</Extension></FileExtensions>
//       <ContentIdentifier><![CDATA[...]]></ContentIdentifier>
//       <DataSets multipledatasets="false"></DataSets>
//       <Data> DCMTag rules </Data>
//       <Actions ID="...">
//         <Trigger>...</Trigger>
//         <ExpectedValues><Value action="new">NW</Value>...</ExpectedValues>
//       </Actions>
//     </Mapping>
//   </MappingConfiguration>
//
// Element and attribute names match exactly. "First X" is the first child
// element named X, "each X" all of them in document order; other elements and
// comments are skipped. The text of an element is its first text or CDATA
// child, as tinyxml2's GetText gives it: comments before it are passed over,
// and a comment or element after it ends it. The document is read with
// entities processed and whitespace preserved.
//
// Threads. instance() makes and loads the object on its first call (the
// service start-up, before the other threads run); afterwards it is only
// read, without locks, from the HL7 queue thread, the threads that hand over
// dropped files and DICOM association threads. The load resolves the whole
// document once, so that concurrent reads never write into it. Element
// pointers handed out point into the document and live as long as the object.
class MappingConfiguration {
public:
    // The action an intake order value stands for.
    enum class Action : int { New = 0, Delete = 1, Modify = 2, Unknown = 3 };

    // Loads the dictionaries from getDictionariesFile(), then mapping.xml from
    // getMappingFile(). Normally made through instance(); a test may make its own.
    MappingConfiguration();
    ~MappingConfiguration();

    MappingConfiguration(const MappingConfiguration&) = delete;
    MappingConfiguration& operator=(const MappingConfiguration&) = delete;

    // The process-wide object, made and loaded on the first call (concurrent
    // first callers wait for that one construction); destroyed at exit. There
    // is no reload: a failed load stays failed.
    static MappingConfiguration& instance();

    // True when mapping.xml was read and parsed. Dictionary problems do not
    // count.
    bool isLoaded() const { return loaded_; }

    const MappingDictionaries& getDictionaries() const { return dictionaries_; }

    // The first Mapping whose ID equals id byte for byte; null when none (or
    // id is null). Without the root element: error "mapping configuration
    // fault", null.
    const tinyxml2::XMLElement* findMapping(const char* id) const;

    // Mapping ID -> its ContentIdentifier text, for every Mapping that has a
    // non-empty ID and a non-empty ContentIdentifier text; the first Mapping
    // of an ID wins. Ordered by ID in byte order. Without the root element:
    // error "mapping configuration fault", empty.
    std::map<std::string, std::string> getContentIdentifiers() const;

    // The ID of the first Mapping, in document order, whose MappingType is
    // "RegexPCRE" (any case) and which lists extension (byte for byte, no dot
    // handling) among its FileExtensions; "" when none. An Extension without
    // text matches only an empty extension, with the warning "Empty extension
    // in mapping: {}". Mappings passed over are logged at debug level.
    // Without the root element: error "Mapping configuration fault", "".
    std::string getMappingIdByExtension(const char* extension) const;

    // The mapping's CodePage as a decimal number (blanks around it allowed);
    // 0 when the mapping, the element or its text is missing (logged), or
    // when the text is not a number (a warning naming the mapping and the text).
    unsigned getCodePage(const std::string& mappingId) const;

    // The intake action of an order value: in the mapping's first Actions
    // (whatever its ID), the first ExpectedValues/Value whose text equals
    // value byte for byte; its action attribute read by toAction. Unknown
    // when nothing matches (a Value without text never does), when the Value
    // has no action, or when the mapping is null or lacks the elements
    // (logged at debug level).
    static Action getAction(const std::string& value, const tinyxml2::XMLElement* mapping);

    // The answer code of a status or event word: in the first Actions whose ID
    // equals actionsId byte for byte, the text of the first Value whose action
    // attribute equals actionText byte for byte ("" when it has no text). ""
    // when nothing matches, or when the mapping is null or lacks the elements
    // (logged at debug level).
    static std::string getActionValue(const char* actionText, const tinyxml2::XMLElement* mapping,
                                      std::string actionsId);

    // "new", "delete" and "modify" in any case; anything else is Unknown.
    static Action toAction(const std::string& text);

private:
    void load();

    bool loaded_ = false;
    std::unique_ptr<tinyxml2::XMLDocument> document_;
    std::filesystem::path mappingFile_;
    MappingDictionaries dictionaries_;
};

// The code page for a text handled with the mapping: the mapping's own, else
// the codePage of the configuration's Mapping section, else 0 (the current
// system code page). Reads MappingConfiguration::instance() and
// Config::Settings::instance(); logs its choice at debug level.
unsigned resolveCodePage(const std::string& mappingId);

// The same choice from the given mapping configuration and Mapping section.
unsigned resolveCodePage(const MappingConfiguration& mapping, const Config::MappingSettings& settings,
                         const std::string& mappingId);

// The code page of an answer the program builds (ACK, ORR^O02, ACK^A08 ...)
// as resolveCodePage chooses it for the answer's type. A type without a
// Mapping of its own (the shipped mapping.xml has none for ACK^A08 and
// ACK^A40) takes the configured code page without a warning: that is how
// it is meant, not a gap in mapping.xml.
unsigned resolveAnswerCodePage(const MappingConfiguration& mapping, const Config::MappingSettings& settings,
                               const std::string& messageType);

// The label of a DCMTag rule in log texts: "(" group "," element ")" as the
// attributes are written, "????" for a missing one, e.g. "(0010,0020)".
std::string dcmTagLabel(const tinyxml2::XMLElement* dcmTag);
