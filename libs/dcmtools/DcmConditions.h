#pragma once

#include <dcmtk/ofstd/ofcond.h>

#include <string>

// The conditions of the DICOM toolkit extensions. They live in DCMTK's dcmdata
// module (OFM_dcmdata, 1) with error status: codes 77 to 83 belong to the
// Unicode values of an item (DcmUnicodeValues.h), 85 to the Specific
// Character Set list.
namespace dcmtools {

inline constexpr unsigned short codeConversionFailed = 77;
inline constexpr unsigned short codeConversionException = 78;
inline constexpr unsigned short codeUnknownExceptionToUnicode = 79;
inline constexpr unsigned short codeUnknownExceptionFromUnicode = 80;
inline constexpr unsigned short codeCopyFailed = 81;
inline constexpr unsigned short codeCannotUpdateSpecificCharacterSet = 82;
inline constexpr unsigned short codeBufferTooSmall = 83;
inline constexpr unsigned short codeSpecificCharacterSetNotAllowed = 85;

// Code 77: a value could not be converted; text is the failure's own message
// ("Unknown exception" when it has none). Raised for the failures of reading
// bytes (undefined bytes, broken escape sequences) and of the conversion
// itself.
OFCondition makeConversionFailed(const std::string& text);

// Code 78: as 77, for the failures of writing a value ("Can not convert from
// unicode (no specific character set)", "Can not update specific character
// set").
OFCondition makeConversionException(const std::string& text);

// Code 81: a value could not be copied to the caller; text is the C library's
// text of errorNumber.
OFCondition makeCopyFailed(int errorNumber);

// Code 79: an unexpected failure while reading a value or converting the
// values of an item.
extern const OFConditionConst EC_UnknownExceptionToUnicode;

// Code 80: an unexpected failure while writing a value.
extern const OFConditionConst EC_UnknownExceptionFromUnicode;

// Code 82: (0008,0005) could not be written.
extern const OFConditionConst EC_CannotUpdateSpecificCharacterSet;

// Code 83: the caller's buffer cannot hold the value and its terminator.
extern const OFConditionConst EC_BufferTooSmall;

// Code 85: a further character set cannot join the Specific Character Set
// (0008,0005) of an item (DcmCharacterSetList::add).
extern const OFConditionConst EC_SpecificCharacterSetNotAllowed;

}  // namespace dcmtools
