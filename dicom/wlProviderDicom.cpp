/*
 * Implements the provider base. It takes the configured checks once, owns the data source and
 * closes it on destruction, and builds status-detail data sets from copies of AT and LO elements.
 * It checks one attribute at a time in a fixed order: presence, not-allowed, value read, element
 * lookup, VR check, emptiness. The three status-detail elements are made lazily or by
 * resetStatusDetailElements. The getters hide them while their length is zero, so an element with
 * no value is never handed out.
 */
#include "dicom/wlProviderDicom.h"

#include "config/Settings.h"
#include "database/DicomValueCheck.h"
#include "platform/CodePage.h"
#include "dcmtools/DcmUnicodeValues.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"
#include "stdext/Utf8.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <fmt/format.h>

#include <sstream>
#include <stdexcept>

wlProviderChecks configuredProviderChecks() {
    // Read from the process settings on each call; a provider keeps only the copy it was given.
    const Config::DicomSettings& settings = *Config::Settings::instance()->getDicomSettings();
    return {settings.getCheckRequirementType(), settings.getCheckValueRepresentation()};
}

wlProviderDicom::wlProviderDicom(int associationId, wlProviderChecks checks,
                                 std::unique_ptr<Database::wlDatasource> datasource)
    : datasource_(std::move(datasource)), associationId_(associationId), checks_(checks) {}

wlProviderDicom::~wlProviderDicom() {
    // The close result is dropped, since a destructor cannot report it.
    if (datasource_) (void)datasource_->close();
}

std::string wlProviderDicom::AddStatusDetail(wlDimseStatus& status, const DcmElement* element) {
    if (element == nullptr) return {};
    // The detail data set is made only here, so a status that never gets a detail sends none.
    if (status.detail() == nullptr) status.setDetail(std::make_unique<DcmDataset>());

    std::string printout = "Status Detail:";
    const DcmVR vr(element->ident());
    std::unique_ptr<DcmElement> copy;
    // The element is copied by its concrete type because the data set takes ownership of what it
    // receives, while the original stays with its owner.
    switch (element->ident()) {
        case EVR_AT:
            copy = std::make_unique<DcmAttributeTag>(*static_cast<const DcmAttributeTag*>(element));
            break;
        case EVR_LO:
            copy = std::make_unique<DcmLongString>(*static_cast<const DcmLongString*>(element));
            break;
        default:
            return printout + "\nAddStatusDetail: unsupported status detail type: " + vr.getVRName();
    }

    // The limit holds per value: an Offending Element names one tag per value.
    const unsigned long values = std::max(copy->getVM(), 1UL);
    // Example: an LO with one value of 70 characters is over 64 × 1, so it gets the INTERNAL ERROR
    // line and is still inserted.
    if (copy->getLength() > vr.getMaxValueLength() * values) {
        printout +=
            fmt::format("\nAddStatusDetail: INTERNAL ERROR: value too large (max {}) for {}: ", vr.getMaxValueLength(),
                        vr.getVRName());
    }
    std::ostringstream print;
    copy->print(print);
    printout += '\n';
    printout += print.str();
    // The printout's trailing newline is dropped so the returned text does not end in an empty
    // line.
    if (!printout.empty() && printout.back() == '\n') printout.pop_back();
    // release passes ownership to the data set; the true argument replaces an element with the
    // same tag already in the detail.
    status.detail()->insert(copy.release(), true);
    return printout;
}

OFCondition wlProviderDicom::CheckAttribute(const DcmTagKey& tag, std::uint16_t requirementType, DcmItem* dataset) {
    // With requirement checks off, type 0 also becomes 3, so the not-allowed warning never appears
    // and a missing or empty value never fails; a present value is still read and, if enabled,
    // VR-checked.
    if (!checks_.checkRequirementType) requirementType = Optional;
    const std::string tagText = tag.toString().c_str();

    OFCondition result = EC_Normal;
    // Absence is tested first, so NotAllowed applies only to a present tag. Example: a missing
    // type-2 tag fails with 120, while a missing type-3 tag passes.
    if (dataset == nullptr || !dataset->tagExists(tag)) {
        if (requirementType == Required || requirementType == RequiredMayBeEmpty) {
            result = stdext::makeCondition(fmt::format("The DICOM tag {} has to be present", tagText), codeMissing);
        }
    } else if (requirementType == NotAllowed) {
        stdext::getLog().warning(fmt::format("SCP-{}: Skipping checks for DICOM tag {}, because it is not allowed",
                                             associationId_, tagText));
        return EC_Normal;
    } else if (dataset->tagExistsWithValue(tag)) {
        std::string value;
        // Reading first makes a value that cannot be decoded fail with code 1 before any VR check
        // runs.
        const OFCondition read = findAndGetString(*dataset, DcmTag(tag), value, false);
        if (read.bad()) {
            result = stdext::makeCondition(
                fmt::format("Problem getting value from DICOM tag {}: {}", tagText, read.text()), codeReadFailed);
        } else {
            DcmElement* element = nullptr;
            OFCondition check = EC_Normal;
            if (dataset->findAndGetElement(tag, element).bad() || element == nullptr) {
                check = stdext::makeCondition("DICOM element is not present!", codeElementMissing);
            } else if (checks_.checkValueRepresentation) {
                check = Database::checkDicomElementValue(element);
            }
            if (check.bad()) {
                result = stdext::makeCondition(
                    fmt::format("DICOM tag {} violates its value representation: {}", tagText, check.text()),
                    check.code());
            }
        }
    } else if (requirementType == Required) {
        result = stdext::makeCondition(fmt::format("An empty value for DICOM tag {} is forbidden", tagText), codeEmpty);
    }

    if (result.bad()) stdext::getLog().error(fmt::format("SCP-{}: {}", associationId_, result.text()));
    return result;
}

OFCondition wlProviderDicom::findAndGetString(DcmItem& item, const DcmTag& tag, std::string& value,
                                              bool searchIntoSub) {
    // US values are numbers rather than text, so they bypass the character-set decoder. Example:
    // the values 512 and 256 give "512\256".
    if (tag.getEVR() == EVR_US) {
        OFString numbers;
        const OFCondition cond = item.findAndGetOFStringArray(tag, numbers, searchIntoSub);
        value = numbers.c_str();
        return cond;
    }
    std::wstring wide;
    const OFCondition cond = dcmtools::findAndGetWString(item, tag, wide, searchIntoSub);
    if (cond.good() && !wide.empty()) value = stdext::wideToUtf8(wide);
    return cond;
}

void wlProviderDicom::addUnsupportedKey(const DcmTagKey& tag) {
    // Appending at index getVM puts the tag after the existing values; a new element has VM 0, so
    // the first tag goes to index 0.
    if (!unsupportedKeys_) unsupportedKeys_ = std::make_unique<DcmAttributeTag>(DCM_OffendingElement);
    (void)unsupportedKeys_->putTagVal(tag, unsupportedKeys_->getVM());
}

DcmAttributeTag* wlProviderDicom::getOffendingElements() const {
    return offendingElements_ && offendingElements_->getLength() != 0 ? offendingElements_.get() : nullptr;
}

DcmLongString* wlProviderDicom::getErrorComment() const {
    return errorComment_ && errorComment_->getLength() != 0 ? errorComment_.get() : nullptr;
}

DcmAttributeTag* wlProviderDicom::getUnsupportedKeys() const {
    return unsupportedKeys_ && unsupportedKeys_->getLength() != 0 ? unsupportedKeys_.get() : nullptr;
}

void wlProviderDicom::clearDataset(DcmItem* item) {
    if (item != nullptr && item->card() > 0) item->clear();
}

void wlProviderDicom::padTimeValue(const DcmTagKey& tag, std::string& value) {
    // The VR comes from the data dictionary entry for the tag, not from any element in a data set.
    if (DcmTag(tag).getEVR() == EVR_TM && value.size() < 6) value.resize(6, '0');
}

std::wstring wlProviderDicom::storedValueToWide(const std::string& value) {
    try {
        // utf8ToWide throws range_error on invalid UTF-8. The fallback decodes through the
        // platform's UTF-8 code page instead, and gives an empty string when that conversion
        // returns no value.
        return stdext::utf8ToWide(value);
    } catch (const std::range_error&) {
        return platform::multiByteToWide(platform::CodePageUtf8, value).value_or(std::wstring());
    }
}

void wlProviderDicom::stripTimeFraction(std::string& value) {
    const auto point = value.find('.');
    // Only the first '.' counts; it and everything after it, including further dots, are removed.
    if (point != std::string::npos) value.erase(point);
}

wlProviderDicom::Range wlProviderDicom::splitRange(std::string_view range) {
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return {std::string(range), {}};
    // Only the first dash splits: "1-2-3" gives "1" and "2-3".
    return {std::string(range.substr(0, dash)), std::string(range.substr(dash + 1))};
}

void wlProviderDicom::resetStatusDetailElements() {
    // The old elements are deleted rather than cleared, so a pointer that a getter returned
    // earlier no longer points at a live element.
    unsupportedKeys_ = std::make_unique<DcmAttributeTag>(DCM_OffendingElement);
    offendingElements_ = std::make_unique<DcmAttributeTag>(DCM_OffendingElement);
    errorComment_ = std::make_unique<DcmLongString>(DCM_ErrorComment);
}

void wlProviderDicom::setErrorComment(const std::string& text) {
    // putString replaces every value the element held, so a new comment never adds to the old one.
    if (!errorComment_) errorComment_ = std::make_unique<DcmLongString>(DCM_ErrorComment);
    (void)errorComment_->putString(text.c_str());
}
