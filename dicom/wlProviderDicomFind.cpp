#include "dicom/wlProviderDicomFind.h"

#include "dicom/DimseStatus.h"

#include "database/DicomValueCheck.h"
#include "dcmtools/DcmCharacterSetList.h"
#include "dcmtools/DcmObjectToString.h"
#include "dcmtools/DcmUnicodeValues.h"
#include "stdext/Condition.h"
#include "stdext/DateTime.h"
#include "stdext/Logging/Log.h"
#include "stdext/StringUtils.h"
#include "stdext/Utf8.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

constexpr const char* syntaxErrorComment = "Syntax error in 1 or more matching keys";
constexpr const char* entityValuesComment = "Entity values cannot be applied";

std::string tagName(const DcmTagKey& tag) {
    return DcmTag(tag).getTagName();
}

std::string trimmed(std::string text) {
    return stdext::trim(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// Takes every element out of item, in order. Taking from the front and putting
// back at the end keeps a walk over a large identifier linear: DCMTK finds an
// element by position or by pointer only by counting from the front.
std::vector<DcmElement*> takeElements(DcmItem& item) {
    std::vector<DcmElement*> elements;
    elements.reserve(item.card());
    while (item.card() > 0) elements.push_back(item.remove(0UL));
    return elements;
}

// Whether the stored value of a text element holds a zero byte anywhere,
// trailing padding included.
bool holdsZeroByte(DcmElement& element) {
    char* bytes = nullptr;
    Uint32 length = 0;
    if (element.getString(bytes, length).bad() || bytes == nullptr) return false;
    return std::memchr(bytes, '\0', length) != nullptr;
}

// Puts an element taken out by takeElements back at the end of item (its
// place, as the elements come back in their order); false when item refuses it.
bool putBack(DcmItem& item, DcmElement* element) {
    if (item.insert(element).good()) return true;
    delete element;
    return false;
}

// Writes a configured (UTF-8) value as wide text, so that it is encoded in the
// character set of item like any value a modality sent.
OFCondition putWide(DcmItem& item, const DcmTagKey& tag, const std::string& value) {
    std::wstring wide;
    try {
        wide = stdext::utf8ToWide(value);
    } catch (const std::range_error&) {
        return stdext::makeCondition(fmt::format("The configured value for {} is not UTF-8", tag.toString().c_str()));
    }
    return dcmtools::putAndInsertWString(item, DcmTag(tag), wide.c_str(), true);
}

}  // namespace

wlProviderDicomFind::wlProviderDicomFind(int associationId, wlProviderChecks checks,
                                         std::unique_ptr<Database::wlDatasource> datasource)
    : wlProviderDicom(associationId, checks, std::move(datasource)),
      searchMask_(std::make_unique<DcmUnicodeDataset>()) {
    resetStatusDetailElements();
    if (!dcmDataDict.isDictionaryLoaded()) {
        stdext::getLog().warning(fmt::format("SCP-{}: No data dictionary loaded, check environment variable: {}",
                                             associationId, "DCMDICTPATH"));
    }
}

wlProviderDicomFind::~wlProviderDicomFind() = default;

void wlProviderDicomFind::setEntity(const Config::DicomEntity& entity) {
    entity_ = entity;
}

OFCondition wlProviderDicomFind::startFind(const DcmDataset* requestIdentifiers, wlDimseStatus& status) {
    stdext::Log& log = stdext::getLog();
    resetStatusDetailElements();
    searchMask_ = requestIdentifiers != nullptr ? std::make_unique<DcmUnicodeDataset>(*requestIdentifiers)
                                                : std::make_unique<DcmUnicodeDataset>();
    (void)searchMask_->computeGroupLengthAndPadding(EGL_withoutGL, EPD_withoutPadding);
    clearResults();
    targets_.clear();
    unsupportedKeyFound_ = false;

    log.debug(fmt::format("SCP-{}: Analyze and expand search mask", associationId()));
    int invalidKeys = 0;
    analyzeItem(*searchMask_, nullptr, invalidKeys);

    if (invalidKeys >= 1) {
        setErrorComment(syntaxErrorComment);
        log.error(fmt::format("SCP-{}: Invalid query search mask", associationId()));
        status.status = DimseStatus::IdentifierDoesNotMatchSOPClass;
        for (const DcmElement* detail : {static_cast<const DcmElement*>(getOffendingElements()),
                                         static_cast<const DcmElement*>(getErrorComment())}) {
            const std::string printout = AddStatusDetail(status, detail);
            if (!printout.empty()) log.warning(fmt::format("SCP-{}: {}", associationId(), printout));
        }
        return stdext::makeCondition("invalid query search mask");
    }

    // A forced value that cannot be written would widen the query to other
    // stations' or other days' work: the request fails instead.
    const OFCondition applied = applyEntityValues();
    if (applied.bad()) {
        log.error(fmt::format("SCP-{}: Cannot apply the values of entity '{}': {}", associationId(), entity_.AETitle,
                              applied.text()));
        setErrorComment(entityValuesComment);
        status.status = DimseStatus::UnableToProcess;
        (void)AddStatusDetail(status, getErrorComment());
        return stdext::makeCondition("entity values not applicable");
    }

    if (stdext::debugEnabled()) {
        log.debug(fmt::format("SCP-{}: Expanded Find SCP Request Identifiers:\n{}\n", associationId(),
                              dcmObjectToString(*searchMask_)));
    }
    log.debug(fmt::format("SCP-{}: Determining matching records from database", associationId()));
    const OFCondition queried = queryDatabase(status);
    if (queried.bad()) {
        log.error(fmt::format("SCP-{}: Database query failed", associationId()));
        if (status.status == DimseStatus::OutOfResources ||
            status.status == DimseStatus::IdentifierDoesNotMatchSOPClass ||
            status.status == DimseStatus::UnableToProcess) {
            (void)AddStatusDetail(status, getErrorComment());
        }
        return stdext::makeCondition("database query failed");
    }

    const std::size_t matches = results_.size() + rows_.size() + pendingSteps_.size();
    log.debug(fmt::format("SCP-{}: Matching results: {} matching records found in database", associationId(), matches));
    status.status = matches == 0 ? DimseStatus::Success : pendingStatus();
    return EC_Normal;
}

std::unique_ptr<DcmDataset> wlProviderDicomFind::nextResponse(wlDimseStatus& status) {
    // The next response is built only now, from the rows read last; the next
    // steps are read when those are used up.
    while (results_.empty() && !(rows_.empty() && pendingSteps_.empty())) {
        OFCondition next = EC_Normal;
        if (rows_.empty()) {
            next = readNextSteps();
        } else {
            next = addResponse(rows_.back(), targets_, codes_);
            rows_.pop_back();
        }
        if (next.bad()) {
            stdext::Log& log = stdext::getLog();
            log.error(fmt::format("SCP-{}: Failed to query database: {}", associationId(), next.text()));
            (void)failQuery(status, next);
            log.error(fmt::format("SCP-{}: Database query failed", associationId()));
            (void)AddStatusDetail(status, getErrorComment());
            return nullptr;
        }
    }
    if (results_.empty()) {
        status.status = DimseStatus::Success;
        return nullptr;
    }
    std::unique_ptr<DcmDataset> response = std::move(results_.back());
    results_.pop_back();
    status.status = pendingStatus();
    return response;
}

void wlProviderDicomFind::cancelFind(wlDimseStatus& status) {
    clearResults();
    status.status = DimseStatus::Cancel;
}

std::uint16_t wlProviderDicomFind::pendingStatus() const {
    return unsupportedKeyFound_ && entity_.supportWarningStatus ? DimseStatus::PendingWarning : DimseStatus::Pending;
}

void wlProviderDicomFind::analyzeItem(DcmItem& item, const DcmTagKey* enclosingSequence, int& invalidKeys) {
    for (DcmElement* element : takeElements(item)) {
        const DcmTagKey tag = element->getTag();
        const bool isSequence = element->ident() == EVR_SQ;
        // The sequences of the return keys are exactly those that expand; an
        // attribute that arrives as a sequence where none is expected, or the
        // other way round, cannot be answered.
        const bool expectsSequence = !sequenceExpansion(tag).empty();

        if (isMatchingKey(tag, enclosingSequence)) {
            if (!putBack(item, element)) continue;
            if (isSequence) {
                ++invalidKeys;
                stdext::getLog().warning(
                    fmt::format("SCP-{}: Matching key attribute ({}) with invalid value encountered in the search mask",
                                associationId(), tagName(tag)));
            } else {
                analyzeMatchingKey(item, *element, invalidKeys);
            }
        } else if (isReturnKey(tag, enclosingSequence) && isSequence == expectsSequence) {
            if (!putBack(item, element)) continue;
            if (isSequence) {
                analyzeSequence(static_cast<DcmSequenceOfItems&>(*element), invalidKeys);
            } else if (element->getLength() != 0) {
                stdext::getLog().warning(
                    fmt::format("SCP-{}: Non-empty return key attribute ({}) encountered in the search mask. The "
                                "specified value will be cleared.",
                                associationId(), tagName(tag)));
                (void)element->clear();
            }
        } else if (tag == DCM_SpecificCharacterSet && !isSequence) {
            if (!putBack(item, element)) continue;
            stdext::getLog().debug(
                fmt::format("SCP-{}: Attribute {} found in search mask.", associationId(), tagName(tag)));
        } else {
            removeUnsupported(*element, isSequence ? "sequence" : "non-sequence");
        }
    }
}

void wlProviderDicomFind::analyzeMatchingKey(DcmItem& item, DcmElement& element, int& invalidKeys) {
    // A zero byte is no character of any DICOM text, and the database would
    // read the value only up to it. Refused before anything reads the value
    // as a C string, and whether values are checked or not.
    if (holdsZeroByte(element)) {
        ++invalidKeys;
        stdext::getLog().warning(fmt::format("SCP-{}: Matching key attribute ({}) holds a zero byte", associationId(),
                                             tagName(element.getTag())));
        return;
    }
    const DcmEVR vr = element.ident();
    if (vr == EVR_DA && element.getLength() != 0) {
        OFString first;
        (void)element.getOFString(first, 0, true);
        (void)element.putString(trimmed(first.c_str()).c_str());
    }
    // A range open at both ends asks for no condition at all.
    if ((vr == EVR_DA || vr == EVR_TM) && element.getLength() != 0) {
        OFString whole;
        (void)element.getOFStringArray(whole, false);
        if (trimmed(whole.c_str()) == "-") (void)element.putString("");
    }

    // A key that cannot be read would match everything: the modality would get
    // every step of every station.
    if (!matchingKeyReadable(item, element)) {
        ++invalidKeys;
        stdext::getLog().warning(
            fmt::format("SCP-{}: Matching key attribute ({}) cannot be read in the character set of the request",
                        associationId(), tagName(element.getTag())));
        return;
    }
    if (checks().checkValueRepresentation && Database::checkDicomElementValue(&element).bad()) {
        ++invalidKeys;
        stdext::getLog().warning(
            fmt::format("SCP-{}: Matching key attribute ({}) with invalid value encountered in the search mask",
                        associationId(), tagName(element.getTag())));
    }
}

bool wlProviderDicomFind::matchingKeyReadable(DcmItem& item, DcmElement& element) {
    std::wstring value;
    if (dcmtools::findAndGetWString(item, element.getTag(), value).good()) return true;
    // A request without (0008,0005) whose value is not in the default repertoire
    // comes from a modality that writes ISO 8859-1 without saying so.
    if (item.tagExists(DCM_SpecificCharacterSet) || searchMask_->tagExists(DCM_SpecificCharacterSet)) return false;
    stdext::getLog().warning(fmt::format(
        "SCP-{}: Matching key attribute ({}) is not in the default character repertoire; reading the request as "
        "ISO_IR 100",
        associationId(), tagName(element.getTag())));
    if (searchMask_->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100").bad()) return false;
    return dcmtools::findAndGetWString(item, element.getTag(), value).good();
}

void wlProviderDicomFind::analyzeSequence(DcmSequenceOfItems& sequence, int& invalidKeys) {
    const DcmTagKey tag = sequence.getTag();
    if (sequence.card() == 0 || (sequence.card() == 1 && sequence.getItem(0)->card() == 0)) {
        if (sequence.card() == 0) {
            stdext::getLog().warning(fmt::format(
                "SCP-{}: Empty sequence ({}) encountered within the query, treating as if an empty item within the "
                "sequence has been sent.",
                associationId(), tagName(tag)));
        }
        expandEmptySequence(sequence);
        return;
    }
    if (sequence.card() > 1) {
        stdext::getLog().warning(
            fmt::format("SCP-{}: More than one item in sequence ({}) within the query encountered, discarding all "
                        "items except for the first one.",
                        associationId(), tagName(tag)));
        // From the front, for the same reason as takeElements.
        while (sequence.card() > 1) delete sequence.remove(1UL);
    }
    analyzeItem(*sequence.getItem(0), &tag, invalidKeys);
}

void wlProviderDicomFind::removeUnsupported(DcmElement& element, const char* kind) {
    const DcmTagKey tag = element.getTag();
    delete &element;
    stdext::getLog().warning(
        fmt::format("SCP-{}: Unsupported ({}) attribute ({}) encountered in the search mask. This attribute will not "
                    "be existent in any result dataset.",
                    associationId(), kind, tagName(tag)));
    unsupportedKeyFound_ = true;
    addUnsupportedKey(tag);
}

namespace {

// Inserts the expansion keys of sequence, each empty, into item, keeping any
// element already there; a nested sequence gets one item with its own keys.
void insertExpansionKeys(DcmItem& item, const DcmTagKey& sequence) {
    for (const auto& key : wlProviderDicomFind::sequenceExpansion(sequence)) {
        if (!key.isSequence) {
            (void)item.insertEmptyElement(key.tag, false);
            continue;
        }
        auto nested = std::make_unique<DcmSequenceOfItems>(key.tag);
        auto nestedItem = std::make_unique<DcmItem>();
        insertExpansionKeys(*nestedItem, key.tag);
        if (nested->append(nestedItem.get()).good()) (void)nestedItem.release();
        if (item.insert(nested.get(), false).good()) (void)nested.release();
    }
}

}  // namespace

void wlProviderDicomFind::expandEmptySequence(DcmSequenceOfItems& sequence) {
    DcmItem* item = sequence.getItem(0);
    if (item == nullptr) {
        auto created = std::make_unique<DcmItem>();
        if (sequence.append(created.get()).bad()) {
            stdext::getLog().error(
                fmt::format("SCP-{}: Unable to find item in sequence (internal error)", associationId()));
            return;
        }
        item = created.release();
    }
    insertExpansionKeys(*item, sequence.getTag());
}

OFCondition wlProviderDicomFind::applyEntityValues() {
    applyEntityCharacterSet();
    OFCondition cond = EC_Normal;
    if (!entity_.scheduledStationName.empty()) {
        cond = putEntityValue(DCM_ScheduledStationName, entity_.scheduledStationName);
        if (cond.bad()) return cond;
    }
    if (!entity_.scheduledStationAETitle.empty()) {
        cond = putEntityValue(DCM_ScheduledStationAETitle, entity_.scheduledStationAETitle);
        if (cond.bad()) return cond;
    }
    if (!entity_.modality.empty()) {
        cond = putEntityValue(DCM_Modality, entity_.modality);
        if (cond.bad()) return cond;
    }
    if (!entity_.institutionName.empty()) {
        logEntityValue(DCM_InstitutionName, entity_.institutionName);
        cond = putWide(*searchMask_, DCM_InstitutionName, entity_.institutionName);
        if (cond.bad()) return cond;
    }
    if (entity_.scheduledProcedureStartDate == Config::StartDateType::TODAY) {
        std::string today = "@yyyy@mm@dd";
        expandDateTimeMacros(today);
        cond = putEntityValue(DCM_ScheduledProcedureStepStartDate, today);
    }
    return cond;
}

void wlProviderDicomFind::applyEntityCharacterSet() {
    if (entity_.characterSet.empty()) return;
    // A value that names no usable set was reported when the configuration
    // was read; the request's own character set stays.
    DcmCharacterSetList characterSets(nullptr);
    if (!DcmCharacterSetList::fromValue(entity_.characterSet, characterSets)) return;
    stdext::getLog().debug(fmt::format("SCP-{}: Preferred SpecificCharacterSet found for '{}': {}", associationId(),
                                       entity_.AETitle, entity_.characterSet));

    // One defined term joins the request's character set as far as the two
    // go together; a value of several sets is the modality's whole
    // configuration (value 1 and its code extensions), taken as it stands.
    const bool several = characterSets.getEntries().size() > 1;
    auto apply = [&](DcmItem& item) {
        const OFCondition cond = several ? dcmtools::setSpecificCharacterSet(item, characterSets)
                                         : dcmtools::setSpecificCharacterSet(item, characterSets.getEntries().front());
        if (cond.bad()) {
            stdext::getLog().warning(fmt::format("SCP-{}: Cannot apply the character set {}: {}", associationId(),
                                                 entity_.characterSet, cond.text()));
        }
    };
    apply(*searchMask_);
    DcmItem* step = nullptr;
    if (searchMask_->findAndGetSequenceItem(DCM_ScheduledProcedureStepSequence, step, 0).good() && step != nullptr) {
        apply(*step);
        DcmItem* protocol = nullptr;
        if (step->findAndGetSequenceItem(DCM_ScheduledProtocolCodeSequence, protocol, 0).good() &&
            protocol != nullptr) {
            apply(*protocol);
        }
    }
    DcmItem* procedureCode = nullptr;
    if (searchMask_->findAndGetSequenceItem(DCM_RequestedProcedureCodeSequence, procedureCode, 0).good() &&
        procedureCode != nullptr) {
        apply(*procedureCode);
    }
}

OFCondition wlProviderDicomFind::putEntityValue(const DcmTagKey& tag, const std::string& value) {
    logEntityValue(tag, value);
    DcmItem* step = nullptr;
    const OFCondition found = searchMask_->findOrCreateSequenceItem(DCM_ScheduledProcedureStepSequence, step, 0);
    if (found.bad() || step == nullptr) return found.bad() ? found : EC_IllegalCall;
    return putWide(*step, tag, value);
}

void wlProviderDicomFind::logEntityValue(const DcmTagKey& tag, const std::string& value) {
    stdext::getLog().debug(
        fmt::format("SCP-{}: {} filter found for {}: {}", associationId(), tagName(tag), entity_.AETitle, value));
}
