/*
 * Loads the DICOM section of the configuration from a tinyxml2 element, logs it, and makes
 * accession numbers and UIDs. The constructor only sets defaults; read then fills the fields and
 * entities from the element, or writeDefaults seeds a new element, and print logs what is held.
 * Accession numbers take one of two paths: a counter kept in the accNoID attribute and advanced
 * through the editFile_ callback, or a time stamp expanded from date and time macros. The counter
 * path falls back to the time stamp when it yields nothing. accessionMutex_ serialises both paths,
 * guarding the counter's write-back to element_ and lastTimestampNumber_.
 */
#include "config/DicomSettings.h"

#include "config/EnumText.h"
#include "config/FolderAttribute.h"
#include "config/WellKnownPaths.h"

#include "dcmtools/DcmCharacterSetList.h"
#include "stdext/DateTime.h"
#include "stdext/Logging/Log.h"
#include "stdext/XmlAttributes.h"

#include "platform/Clock.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fmt/format.h>
#include <tinyxml2.h>

#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

namespace Config {

namespace fs = std::filesystem;

namespace {

// Searched by parseAccNoSuffixType through parseEnumText, which ignores case, so "timestamp" also
// selects Timestamp.
constexpr std::array<detail::EnumText<AccNoSuffixType>, 2> accNoSuffixTypeTexts{{
    {AccNoSuffixType::IncrementedId, "IncrementedId"},
    {AccNoSuffixType::Timestamp, "Timestamp"},
}};

// With the 9 counter digits an incremented number is at most 7 + 9 = 16 bytes, and a prefixed time
// stamp (prefix plus hhnnsszzz) is also at most 16.
constexpr std::size_t MaxPrefixLength = 7;

// Whether the whole text is one decimal number: blanks around it, one sign,
// digits. "%d" alone would read "12abc" as 12, and the counter would go on
// from a number nobody wrote.
bool isWholeNumber(const char* text) {
    // Only space, tab, newline and carriage return count as blanks.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const char* at = text;
    while (blank(*at)) ++at;
    // At most one sign: in "+-5" the second sign is not a digit, so the digit run below is empty.
    if (*at == '+' || *at == '-') ++at;
    const char* digits = at;
    while (*at >= '0' && *at <= '9') ++at;
    // No digit after the optional sign, as in "" or " - ", is not a number.
    if (at == digits) return false;
    while (blank(*at)) ++at;
    // Anything left after the trailing blanks rejects the text, e.g. "12abc" stops at 'a'.
    return *at == '\0';
}

// How often a time-stamp number that repeats the previous one waits for the
// next millisecond. A running clock needs one wait; only a clock that stands
// still (a test clock) uses them all.
constexpr int MaxTimestampWaits = 100;

// The "text" folder below the outgoing directory; used by the constructor and as read's fallback
// when MPPSOutDir is missing or empty.
fs::path defaultMPPSOutDir() { return getOutgoingDirectory() / "text"; }

void sleepUntilNextMillisecond() {
    using namespace std::chrono;
    const auto sinceEpoch = platform::now().time_since_epoch();
    // The time past the last whole millisecond, e.g. 1,234,567 µs since the epoch gives 567 µs, so
    // the sleep below lasts at least 433 µs.
    const auto intoMillisecond = sinceEpoch - duration_cast<milliseconds>(sinceEpoch);
    // sleep_for blocks for at least this long, so a running clock is in a later millisecond when
    // it returns.
    std::this_thread::sleep_for(milliseconds(1) - intoMillisecond);
}

// Builds one entity from an Entity element; an attribute that is absent leaves the DicomEntity
// member as constructed.
DicomEntity readEntity(const tinyxml2::XMLElement& element) {
    DicomEntity entity;
    readXmlAttribute(&element, "name", entity.name);
    readXmlAttribute(&element, "AETitle", entity.AETitle);
    readXmlAttribute(&element, "characterSet", entity.characterSet);
    readXmlBoolAttribute(&element, "supportWarningStatus", entity.supportWarningStatus);
    readXmlAttribute(&element, "scheduledStationName", entity.scheduledStationName);
    readXmlAttribute(&element, "scheduledStationAETitle", entity.scheduledStationAETitle);
    readXmlAttribute(&element, "modality", entity.modality);
    readXmlAttribute(&element, "institutionName", entity.institutionName);
    std::string startDate;
    readXmlAttribute(&element, "scheduledProcedureStartDate", startDate);
    // The start date is whatever parseStartDateType makes of the text, including the empty text of
    // a missing attribute.
    entity.scheduledProcedureStartDate = parseStartDateType(startDate);
    return entity;
}

// Said once here, where the value is read: the C-FIND provider then keeps the
// request's character set for the entity without a word.
void warnOfUnknownCharacterSet(const DicomEntity& entity) {
    DcmCharacterSetList characterSets(nullptr);
    // An empty character set gets no warning; otherwise fromValue must accept the text, e.g.
    // "ISO_IR 100", for the warning to be skipped.
    if (entity.characterSet.empty() || DcmCharacterSetList::fromValue(entity.characterSet, characterSets)) return;
    stdext::getLog().warning(
        fmt::format(R"(The character set "{}" of the DICOM entity "{}" ({}) is not known or not a valid combination: )"
                    "its worklist responses keep the character set of each request",
                    entity.characterSet, entity.name, entity.AETitle));
}

}  // namespace

std::optional<AccNoSuffixType> parseAccNoSuffixType(const std::string& text) {
    return detail::parseEnumText<AccNoSuffixType>(accNoSuffixTypeTexts, text);
}

// MPPSOutDir_ starts at the default folder, so it holds a path even when read is never called or
// the element is null.
DicomSettings::DicomSettings(tinyxml2::XMLElement* element, FileEdit editFile)
    : MPPSOutDir_(defaultMPPSOutDir()), element_(element), editFile_(std::move(editFile)) {}

void DicomSettings::writeDefaults() {
    if (element_ == nullptr) return;
    element_->SetAttribute("AETitle", AETitle_);
    element_->SetAttribute("port", port_);
    element_->SetAttribute("MPPSOutDir", MPPSOutDir_.c_str());
    // Written as text rather than taken from accNoSuffixType_, whose default is also Timestamp.
    element_->SetAttribute("accNoSuffixType", "Timestamp");
    element_->SetAttribute("accNoPrefix", accNoPrefix_);
    // A counter at 0 makes the first incremented number 1, i.e. "1000000001" without a prefix.
    element_->SetAttribute("accNoID", 0);

    // InsertNewChildElement appends a fresh Entities element holding one Entity to the DICOM
    // element.
    tinyxml2::XMLElement* entry = element_->InsertNewChildElement("Entities")->InsertNewChildElement("Entity");
    DicomEntity entity;
    entity.name = "Remote Station";
    entity.AETitle = "REMOTEAE";
    entity.characterSet = "ISO_IR 100";
    entity.supportWarningStatus = true;
    entry->SetAttribute("name", entity.name.c_str());
    entry->SetAttribute("AETitle", entity.AETitle.c_str());
    entry->SetAttribute("characterSet", entity.characterSet.c_str());
    // tinyxml2's bool overload would write "true".
    entry->SetAttribute("supportWarningStatus", entity.supportWarningStatus ? 1 : 0);
    // The entity in memory matches what was written, so findEntity finds "REMOTEAE" without a
    // read.
    entities_.push_back(std::move(entity));
}

void DicomSettings::read() {
    if (element_ == nullptr) return;
    readXmlAttribute(element_, "AETitle", AETitle_);
    readXmlUnsignedAttribute(element_, "port", port_);
    readXmlIntAttribute(element_, "maxAssociations", maxAssociations_);
    readXmlIntAttribute(element_, "maxConnectionsPerAETitle", maxConnectionsPerAETitle_);
    readXmlUnsignedAttribute(element_, "maxPDU", maxPDU_);
    readXmlAttribute(element_, "MPPSCommand", MPPSCommand_);
    // Unlike the other attributes, a missing or empty MPPSOutDir is reported: readFolderAttribute
    // logs the warning.
    MPPSOutDir_ = readFolderAttribute(*element_, "MPPSOutDir", defaultMPPSOutDir());
    readXmlBoolAttribute(element_, "disableGethostbyaddr", disableGethostbyaddr_);
    readXmlUnsignedAttribute(element_, "DIMSETimeout", DIMSETimeout_);
    readXmlUnsignedAttribute(element_, "ACSETimeout", ACSETimeout_);
    readXmlBoolAttribute(element_, "checkRequirementType", checkRequirementType_);
    readXmlBoolAttribute(element_, "checkValueRepresentation", checkValueRepresentation_);

    std::string suffixType;
    readXmlAttribute(element_, "accNoSuffixType", suffixType);
    // A missing or unknown accNoSuffixType keeps the current type, Timestamp by default, without a
    // warning.
    if (auto type = parseAccNoSuffixType(suffixType)) accNoSuffixType_ = *type;

    readXmlAttribute(element_, "accNoPrefix", accNoPrefix_);

    // Without an Entities element the entity list stays as it was.
    const tinyxml2::XMLElement* list = element_->FirstChildElement("Entities");
    if (list == nullptr) return;
    for (const tinyxml2::XMLElement* element = list->FirstChildElement("Entity"); element != nullptr;
         element = element->NextSiblingElement("Entity")) {
        // Each entity is compared only with those kept before it, so with two entities for AE
        // title "MOD1" the first in file order stays.
        DicomEntity entity = readEntity(*element);
        // The first entity of an AE title wins; a silent drop would leave the
        // user wondering why the settings of the second never apply.
        if (findEntity(entity.AETitle)) {
            stdext::getLog().warning(fmt::format(
                R"(The DICOM entity "{}" is ignored: an entity with the AE title "{}" is already configured)",
                entity.name, entity.AETitle));
            continue;
        }
        // Only kept entities get the character-set check, so a dropped duplicate logs just the
        // duplicate warning.
        warnOfUnknownCharacterSet(entity);
        entities_.push_back(std::move(entity));
    }
}

void DicomSettings::print() const {
    stdext::Log& log = stdext::getLog();
    // Logs the member values, so defaults appear for attributes the element did not set.
    stdext::debugWithOwnHeading(log, fmt::format(
        "DICOM configuration parameters:\n"
        "    {} is the AETitle of Corvane\n"
        "    {} is the port for DICOM communication\n"
        "    {} is the max. PDU\n"
        "    {}s is the DIMSE timeout\n"
        "    {}s is the ACSE timeout\n"
        "    {} associations are allowed concurrently\n"
        "    {} connections are allowed concurrently per association\n"
        "    MPPS command is: {}\n"
        "    MPPS output directory is: {}\n"
        "    Getting host name by address {} disabled",
        AETitle_, port_, maxPDU_, DIMSETimeout_, ACSETimeout_, maxAssociations_, maxConnectionsPerAETitle_,
        MPPSCommand_, MPPSOutDir_.string(), disableGethostbyaddr_ ? "is" : "isn't"));

    // One block per entity in list order; an entity without a start date shows "None".
    for (const DicomEntity& entity : entities_) {
        stdext::debugWithOwnHeading(log, fmt::format(
            "Configured DICOM Node:\n"
            "    Name: {}\n"
            "    AETitle: {}\n"
            "    Character Set: {}\n"
            "    Supports warnings in C-FIND responses: {}\n"
            "    Scheduled Station Name: {}\n"
            "    Scheduled Station AE Title: {}\n"
            "    Modality: {}\n"
            "    Institution Name: {}\n"
            "    Scheduled Procedure Start Date: {}",
            entity.name, entity.AETitle, entity.characterSet, entity.supportWarningStatus,
            entity.scheduledStationName, entity.scheduledStationAETitle, entity.modality, entity.institutionName,
            entity.scheduledProcedureStartDate ? startDateTypeToString(*entity.scheduledProcedureStartDate)
                                               : std::string("None")));
    }
}

// A linear scan that returns a copy, so the caller's entity does not depend on entities_
// afterwards.
std::optional<DicomEntity> DicomSettings::findEntity(const std::string& aeTitle) const {
    for (const DicomEntity& entity : entities_) {
        if (entity.AETitle == aeTitle) return entity;
    }
    return std::nullopt;
}

std::string DicomSettings::usablePrefix() const {
    const std::size_t length = std::strlen(accNoPrefix_);
    // A prefix longer than 7 bytes is dropped whole, not shortened: "ABCDEFGH" gives an empty
    // prefix and callers use their no-prefix form.
    if (length == 0 || length > MaxPrefixLength) return {};
    return accNoPrefix_;
}

std::string DicomSettings::createAccessionNumber() {
    // Only IncrementedId tries the counter; an empty result means it failed and has already logged
    // why.
    if (accNoSuffixType_ == AccNoSuffixType::IncrementedId) {
        std::string number = nextIncrementedAccessionNumber();
        if (!number.empty()) return number;
        stdext::getLog().warning(
            "Accession number based on incremented number cannot be created. Using timestamp to create the new "
            "accession number");
    }
    return nextTimestampAccessionNumber();
}

std::string DicomSettings::nextIncrementedAccessionNumber() {
    // Set by countUp through the reference capture; after the edit it holds the counter's new
    // value.
    std::int64_t value = 0;
    {
        // Held across the file edit and the update of element_, so only one thread of this process
        // asks editFile_ for the file at a time.
        std::lock_guard lock(accessionMutex_);
        bool counted = false;
        // Runs on the element of the file as it stands now, which may differ from element_; each
        // refusal sets reason and returns false, so editFile_ writes nothing.
        const auto countUp = [&](tinyxml2::XMLElement& element, std::string& reason) {
            const char* text = element.Attribute("accNoID");
            int current = -1;
            if (text == nullptr) {
                reason = "there is no accNoID";
            } else if (!isWholeNumber(text) || !readXmlIntAttribute(&element, "accNoID", current)) {
                reason = fmt::format(R"(accNoID "{}" cannot be read as a number)", text);
            } else if (current < 0) {
                reason = fmt::format(R"(accNoID "{}" is negative)", text);
            } else if (current == std::numeric_limits<std::int32_t>::max()) {
                reason = fmt::format(R"(accNoID "{}" is the largest number the counter can hold)", text);
            } else {
                // Added in 64 bits and written back as int; the check above keeps it within int.
                value = static_cast<std::int64_t>(current) + 1;
                element.SetAttribute("accNoID", static_cast<int>(value));
                counted = true;
            }
            return counted;
        };
        // Kept only when editFile_ is empty; otherwise editFile_ replaces it with the edit's
        // reason or its own.
        std::string error = "there is no configuration file to keep the counter in";
        if (!editFile_ || !editFile_(countUp, error)) {
            // counted with a failed edit means the value was computed but not saved, e.g. "accNoID
            // 6 could not be saved: <error>".
            const std::string why = counted ? fmt::format("accNoID {} could not be saved: {}", value, error) : error;
            stdext::getLog().warning(fmt::format("The accession number counter cannot be used: {}", why));
            return {};
        }
        // The loaded document follows the file.
        if (element_ != nullptr) element_->SetAttribute("accNoID", static_cast<int>(value));
    }
    // Formatted after the lock is released; value is this call's own copy.
    const std::string prefix = usablePrefix();
    // Without a usable prefix "1" leads: value 42 gives "1000000042", prefix "AB" gives
    // "AB000000042"; a value above 999999999 gets more than 9 digits.
    return fmt::format("{}{:09}", prefix.empty() ? "1" : prefix, value);
}

std::string DicomSettings::nextTimestampAccessionNumber() {
    const std::string prefix = usablePrefix();
    // With a prefix the date is left out: prefix "X" at 14:05:09.123 gives "X140509123"; without
    // one year, month and day lead.
    const std::string pattern = prefix.empty() ? "@yy@mm@dd@hh@nn@ss@zzz" : prefix + "@hh@nn@ss@zzz";

    // Held across expansion and comparison, so two threads cannot both hand out the same time
    // stamp.
    std::lock_guard lock(accessionMutex_);
    std::string number = pattern;
    expandDateTimeMacros(number);
    for (int wait = 0; number == lastTimestampNumber_ && wait < MaxTimestampWaits; ++wait) {
        sleepUntilNextMillisecond();
        number = pattern;
        expandDateTimeMacros(number);
    }
    // Reached only when every wait found the same number; the repeated number is still returned
    // and recorded.
    if (number == lastTimestampNumber_) {
        stdext::getLog().error(
            fmt::format("The clock does not advance: the accession number {} repeats the previous one", number));
    }
    lastTimestampNumber_ = number;
    return number;
}

std::string DicomSettings::createUID() const {
    // 65 bytes hold a UID of at most 64 characters plus its terminator; the buffer starts zeroed.
    char uid[65] = {};
    dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT);
    return uid;
}

}  // namespace Config
