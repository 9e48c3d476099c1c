#include "dicom/wlProviderDicomFind.h"

#include "dicom/DimseStatus.h"
#include "dicom/WorklistStatement.h"

#include "database/DicomValueCheck.h"
#include "database/wlDatasource.h"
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

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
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
      searchMask_(std::make_unique<DcmUnicodeDataset>()),
      responses_(associationId) {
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
    responses_.start(*searchMask_);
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
        log.debugWithDump(fmt::format("SCP-{}: Expanded Find SCP Request Identifiers:", associationId()),
                          dcmObjectToString(*searchMask_));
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
            std::unique_ptr<DcmUnicodeDataset> response = responses_.build(rows_.back(), codes_);
            if (response) {
                results_.push_back(std::move(response));
            } else {
                next = EC_MemoryExhausted;
            }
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

// ---------------------------------------------------------------------------
// The worklist query: the keys of the matching steps, and their rows read by
// key as the responses are due.

namespace {

bool parseStepKey(const std::string& text, std::int64_t& key) {
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, key);
    return error == std::errc() && at == end && !text.empty();
}

// How many steps one read by key takes: few enough that their rows and codes
// are a small, fixed amount of memory, enough that a statement's compilation
// is spread over many responses.
constexpr std::size_t stepsPerRead = 256;

}  // namespace

OFCondition wlProviderDicomFind::worklistStatement(std::string& sql) const {
    sql.clear();
    WorklistStatement statement;
    const OFCondition built = statement.build(*searchMask_);
    if (built.bad()) return built;
    sql = statement.text() + ";";
    return EC_Normal;
}

OFCondition wlProviderDicomFind::queryDatabase(wlDimseStatus& status) {
    stdext::Log& log = stdext::getLog();
    WorklistStatement statement;
    const OFCondition built = statement.build(*searchMask_);
    if (built.bad()) {
        log.error(fmt::format("SCP-{}: Failed to build the worklist query: {}", associationId(), built.text()));
        return failQuery(status, built);
    }
    Database::wlDatasource* source = datasource();
    if (source == nullptr) return failQuery(status, stdext::makeCondition(Database::DatasourceError::NotOpen));
    const OFCondition opened = source->open(true);
    if (opened.bad()) {
        log.error(fmt::format("SCP-{}: Failed to open database: {}", associationId(), opened.text()));
        return failQuery(status, opened);
    }

    // The steps' keys are kept, and the rows themselves only while there are
    // no more of them than one read by key takes: a larger match is read
    // again, by key, when its responses are due. The statement is finished
    // before the first response goes out, so no read lock waits on the
    // network.
    OFCondition keyRead = EC_Normal;
    const OFCondition queried = source->queryEach(statement.text() + ";", [&](const Database::ResultRow& row) {
        if (!responses_.hasColumns()) responses_.setColumns(row);
        const std::size_t keyColumn = responses_.keyColumn();
        std::int64_t key = 0;
        if (keyColumn >= row.size() || !parseStepKey(row[keyColumn].value, key)) {
            keyRead = stdext::makeCondition("The worklist query gave a step without its key");
            return false;
        }
        pendingSteps_.push_back(key);
        if (pendingSteps_.size() <= stepsPerRead) {
            RowValues& values = rows_.emplace_back();
            values.reserve(row.size());
            for (const Database::ResultColumn& column : row) values.push_back(column.value);
        } else if (!rows_.empty()) {
            rows_ = {};
        }
        return true;
    });
    const OFCondition result = queried.bad() ? queried : keyRead;
    if (result.bad()) {
        log.error(fmt::format("SCP-{}: Failed to query database: {}", associationId(), result.text()));
        return failQuery(status, result);
    }
    log.info(fmt::format("SCP-{}: {} matching records found", associationId(), pendingSteps_.size()));
    if (pendingSteps_.empty()) {
        status.status = DimseStatus::Success;
        (void)source->close();
        return EC_Normal;
    }

    if (!rows_.empty()) {
        // All the rows are here already; only their protocol codes are read.
        pendingSteps_.clear();
        OFCondition codesRead = EC_Normal;
        if (responses_.asksProtocolCodes()) codesRead = responses_.readProtocolCodes(*source, rows_, codes_);
        if (codesRead.bad()) {
            log.error(fmt::format("SCP-{}: Failed to query database: {}", associationId(), codesRead.text()));
            return failQuery(status, codesRead);
        }
        (void)source->close();
        return EC_Normal;
    }

    // The same rows, by key.
    readByKey_ = statement.readByKeyText();

    // The first steps are read now, so that a database that fails at once
    // answers 0xC000 before any response.
    const OFCondition read = readNextSteps();
    if (read.bad()) {
        log.error(fmt::format("SCP-{}: Failed to query database: {}", associationId(), read.text()));
        return failQuery(status, read);
    }
    return EC_Normal;
}

OFCondition wlProviderDicomFind::readNextSteps() {
    const std::size_t count = std::min(stepsPerRead, pendingSteps_.size());
    const auto first = pendingSteps_.end() - static_cast<std::ptrdiff_t>(count);
    std::string sql = readByKey_;
    for (auto key = first; key != pendingSteps_.end(); ++key) {
        if (key != first) sql += ", ";
        sql += std::to_string(*key);
    }
    sql += ");";

    std::vector<RowValues> found;
    found.reserve(count);
    OFCondition result = datasource()->queryEach(sql, [&found](const Database::ResultRow& row) {
        RowValues& values = found.emplace_back();
        values.reserve(row.size());
        for (const Database::ResultColumn& column : row) values.push_back(column.value);
        return true;
    });
    codes_.clear();
    if (result.good() && responses_.asksProtocolCodes()) {
        result = responses_.readProtocolCodes(*datasource(), found, codes_);
    }
    if (result.bad()) return result;

    // In the order of the keys. Each key is there once (a step joins one
    // procedure, request, patient and at most one visit); a step deleted
    // since the query is missing and left out.
    std::unordered_map<std::int64_t, std::size_t> byKey;
    byKey.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        std::int64_t key = 0;
        const std::size_t keyColumn = responses_.keyColumn();
        if (keyColumn < found[i].size() && parseStepKey(found[i][keyColumn], key)) byKey.emplace(key, i);
    }
    rows_.clear();
    rows_.reserve(count);
    for (auto key = first; key != pendingSteps_.end(); ++key) {
        const auto row = byKey.find(*key);
        if (row == byKey.end()) continue;
        rows_.push_back(std::move(found[row->second]));
        byKey.erase(row);
    }
    pendingSteps_.erase(first, pendingSteps_.end());
    if (pendingSteps_.empty()) (void)datasource()->close();
    return EC_Normal;
}

OFCondition wlProviderDicomFind::failQuery(wlDimseStatus& status, const OFCondition& cause) {
    // A worklist with steps missing must not look complete to the modality.
    clearResults();
    status.status = DimseStatus::UnableToProcess;
    setErrorComment(cause.text());
    return cause;
}

void wlProviderDicomFind::clearResults() {
    results_.clear();
    rows_.clear();
    codes_.clear();
    pendingSteps_.clear();
    if (datasource() != nullptr) (void)datasource()->close();
}
