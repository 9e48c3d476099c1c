#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/ofstd/ofcond.h>

#include <memory>
#include <string>

namespace Database {

// Checks of DICOM values against the value representation (VR) of their tag,
// with DCMTK's VR checks. Thirteen VRs are supported:
// - checked: AE, DS, IS, UI on their first value with VM "1"; CS on all its
//   values with VM "1-n"; DA and TM on their first value, each half of a range
//   ("20240101-20241231", "-20241231", "0800-") on its own with VM "1" and
//   without the old ACR-NEMA forms (2024.01.01, 08:30:15); US by its numbers;
// - always good: LO, LT, PN, SH, ST.
// Every other VR (AS, AT, DT, FD, FL, OB, OD, OF, OL, OW, SL, SQ, SS, UC, UL,
// UN, UR, UT and the ambiguous ones, such as a private tag the data dictionary
// does not know) is "not implemented".
//
// The callers run them only while the DICOM setting checkValueRepresentation
// is on; nothing here reads a setting, logs or throws. The tag's VR comes from
// DCMTK's data dictionary, which must be loaded. Pure: any thread at once.

// The failure texts of the checks.
namespace DicomValueError {
inline constexpr unsigned short ViolationCode = 106;
inline constexpr const char* NotImplemented = "VR not implemented";
inline constexpr const char* NoElement = "No DICOM element to check";
}  // namespace DicomValueError

// A new, empty element of the class of the tag's VR, carrying the tag; null
// for a VR that is not supported. The caller owns it.
std::unique_ptr<DcmElement> createDicomElement(const DcmTag& tag);

// The check of a text value as it would be stored in an element of the tag:
// - Normal when it passes;
// - "VR not implemented" (module 0, code 0) for a tag of an unsupported VR;
// - DCMTK's own condition, unchanged, when the element refuses the text (a US
//   text that is not a list of unsigned numbers);
// - else as checkDicomElementValue.
OFCondition checkDicomValue(const DcmTag& tag, const std::string& value);

// The check of the value an element holds; the element is only read.
// - Normal when it passes (an empty DA or TM value is not checked at all);
// - a failing value: module 0, code 106, the text of DCMTK's failed check
//   followed by " (Value: <value>)", e.g. "Value Representation violated
//   (Value: 2024-01-01)" (a value longer than 64 bytes is shown by its first 64
//   and "...", so that a log line never carries a whole outside value);
// - an element of an unsupported VR: code 106, "VR not implemented (Value: )";
// - a null element: "No DICOM element to check" (module 0, code 0).
OFCondition checkDicomElementValue(DcmElement* element);

}  // namespace Database
