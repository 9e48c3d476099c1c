#include "database/DicomValueCheck.h"

#include "stdext/Condition.h"

#include <dcmtk/dcmdata/dcvrae.h>
#include <dcmtk/dcmdata/dcvrcs.h>
#include <dcmtk/dcmdata/dcvrda.h>
#include <dcmtk/dcmdata/dcvrds.h>
#include <dcmtk/dcmdata/dcvris.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <dcmtk/dcmdata/dcvrlt.h>
#include <dcmtk/dcmdata/dcvrpn.h>
#include <dcmtk/dcmdata/dcvrsh.h>
#include <dcmtk/dcmdata/dcvrst.h>
#include <dcmtk/dcmdata/dcvrtm.h>
#include <dcmtk/dcmdata/dcvrui.h>
#include <dcmtk/dcmdata/dcvrus.h>
#include <fmt/format.h>

#include <string_view>

namespace Database {
namespace {

// How much of a failing value its condition shows. Every valid value of a
// checked VR is shorter; a longer one is outside data that no log line
// carries whole.
constexpr std::size_t shownValueBytes = 64;

std::string firstValue(DcmElement& element) {
    OFString value;
    // A value that cannot be read is checked as an empty one.
    element.getOFString(value, 0, OFTrue);
    return value;
}

std::string allValues(DcmElement& element) {
    OFString value;
    element.getOFStringArray(value, OFFalse);
    return value;
}

// A date or time, or a range of them: each given half is checked on its own.
// Only the first dash splits; a further one stays in the second half and
// fails its check.
template <typename Check>
OFCondition checkRange(const std::string& value, Check check) {
    if (value.empty()) return EC_Normal;
    const std::size_t dash = value.find('-');
    if (dash == std::string::npos) return check(value);
    if (dash == 0) return check(value.substr(1));
    if (dash == value.size() - 1) return check(value.substr(0, dash));
    const OFCondition first = check(value.substr(0, dash));
    if (first.bad()) return first;
    return check(value.substr(dash + 1));
}

std::string shownValue(std::string_view value) {
    if (value.size() <= shownValueBytes) return std::string(value);
    return std::string(value.substr(0, shownValueBytes)) + "...";
}

}  // namespace

std::unique_ptr<DcmElement> createDicomElement(const DcmTag& tag) {
    switch (tag.getEVR()) {
        case EVR_AE: return std::make_unique<DcmApplicationEntity>(tag);
        case EVR_CS: return std::make_unique<DcmCodeString>(tag);
        case EVR_DA: return std::make_unique<DcmDate>(tag);
        case EVR_DS: return std::make_unique<DcmDecimalString>(tag);
        case EVR_IS: return std::make_unique<DcmIntegerString>(tag);
        case EVR_LO: return std::make_unique<DcmLongString>(tag);
        case EVR_LT: return std::make_unique<DcmLongText>(tag);
        case EVR_PN: return std::make_unique<DcmPersonName>(tag);
        case EVR_SH: return std::make_unique<DcmShortString>(tag);
        case EVR_ST: return std::make_unique<DcmShortText>(tag);
        case EVR_TM: return std::make_unique<DcmTime>(tag);
        case EVR_UI: return std::make_unique<DcmUniqueIdentifier>(tag);
        case EVR_US: return std::make_unique<DcmUnsignedShort>(tag);
        default: return nullptr;
    }
}

OFCondition checkDicomValue(const DcmTag& tag, const std::string& value) {
    const std::unique_ptr<DcmElement> element = createDicomElement(tag);
    if (!element) return stdext::makeCondition(DicomValueError::NotImplemented);
    // With the length, a value holding a zero byte is checked whole.
    const OFCondition put = element->putString(value.c_str(), static_cast<Uint32>(value.size()));
    if (put.bad()) return put;
    return checkDicomElementValue(element.get());
}

OFCondition checkDicomElementValue(DcmElement* element) {
    if (element == nullptr) return stdext::makeCondition(DicomValueError::NoElement);

    // DCMTK's checks default to any number of values ("1-n"); a single-valued
    // check names "1" itself.
    std::string value;
    OFCondition result = EC_Normal;
    switch (element->ident()) {
        case EVR_AE:
            value = firstValue(*element);
            result = DcmApplicationEntity::checkStringValue(value, "1");
            break;
        case EVR_CS:
            value = allValues(*element);
            result = DcmCodeString::checkStringValue(value, "1-n");
            break;
        case EVR_DA:
            value = firstValue(*element);
            result = checkRange(value,
                                [](const std::string& part) { return DcmDate::checkStringValue(part, "1", OFFalse); });
            break;
        case EVR_DS:
            value = firstValue(*element);
            result = DcmDecimalString::checkStringValue(value, "1");
            break;
        case EVR_IS:
            value = firstValue(*element);
            result = DcmIntegerString::checkStringValue(value, "1");
            break;
        case EVR_TM:
            value = firstValue(*element);
            result = checkRange(value,
                                [](const std::string& part) { return DcmTime::checkStringValue(part, "1", OFFalse); });
            break;
        case EVR_UI:
            value = firstValue(*element);
            result = DcmUniqueIdentifier::checkStringValue(value, "1");
            break;
        case EVR_US: {
            value = allValues(*element);
            // The numbers are checked as a fresh element holds them; "1-n"
            // admits any count, so a readable US value always passes.
            DcmUnsignedShort numbers(DcmTag(element->getGTag(), element->getETag(), EVR_US));
            numbers.putString(value.c_str());
            result = numbers.checkValue("1-n");
            break;
        }
        case EVR_LO:
        case EVR_LT:
        case EVR_PN:
        case EVR_SH:
        case EVR_ST: break;
        default: result = stdext::makeCondition(DicomValueError::NotImplemented);
    }
    if (result.good()) return result;
    // Every failure of DCMTK's checks has error status, which makeCondition gives.
    return stdext::makeCondition(fmt::format("{} (Value: {})", result.text(), shownValue(value)),
                                 DicomValueError::ViolationCode);
}

}  // namespace Database
