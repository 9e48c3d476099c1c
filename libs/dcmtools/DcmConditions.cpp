/*
 * Builds the dcmdata conditions the header declares. Three factories attach a run-time message to
 * a fixed code, and five constants carry fixed texts. All share module OFM_dcmdata and error
 * status, so callers tell them apart only by code.
 */
#include "dcmtools/DcmConditions.h"

#include "platform/LastError.h"

#include <dcmtk/dcmdata/dcerror.h>

namespace dcmtools {

namespace {

constexpr const char* unknownExceptionText = "Unknown exception";

// An empty text becomes "Unknown exception", so a condition never has an empty message;
// makeConversionFailed("") gives code 77 with that text.
OFCondition makeError(unsigned short code, const std::string& text) {
    // OFCondition copies the text.
    return OFCondition(OFM_dcmdata, code, OF_error, text.empty() ? unknownExceptionText : text.c_str());
}

}  // namespace

OFCondition makeConversionFailed(const std::string& text) { return makeError(codeConversionFailed, text); }

OFCondition makeConversionException(const std::string& text) {
    return makeError(codeConversionException, text);
}

OFCondition makeCopyFailed(int errorNumber) {
    // errorNumber is read in the Posix domain, so it is taken as an errno value.
    return makeError(codeCopyFailed, platform::errorText({platform::ErrorDomain::Posix, errorNumber}));
}

makeOFConditionConst(EC_UnknownExceptionToUnicode, OFM_dcmdata, codeUnknownExceptionToUnicode, OF_error,
                     "Unknown exception while converting a value to unicode");
makeOFConditionConst(EC_UnknownExceptionFromUnicode, OFM_dcmdata, codeUnknownExceptionFromUnicode,
                     OF_error, "Unknown exception while converting a value from unicode");
makeOFConditionConst(EC_CannotUpdateSpecificCharacterSet, OFM_dcmdata,
                     codeCannotUpdateSpecificCharacterSet, OF_error,
                     "Can not update specific character set");
makeOFConditionConst(EC_BufferTooSmall, OFM_dcmdata, codeBufferTooSmall, OF_error, "Buffer too small");
makeOFConditionConst(EC_SpecificCharacterSetNotAllowed, OFM_dcmdata,
                     codeSpecificCharacterSetNotAllowed, OF_error,
                     "Specific character set not allowed");

}  // namespace dcmtools
