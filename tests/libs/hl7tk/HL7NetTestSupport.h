#pragma once

#include "hl7tk/HL7Globals.h"
#include "support/WireBytes.h"

#include <string>

namespace hl7_testing {

// data framed in the simple (MLLP) form.
inline std::string simpleBlock(const std::string& data) {
    return testing_support::wire("<SB>") + data + testing_support::wire("<EB><CR>");
}

// Sets the decoding switch for one test and puts the default back.
class ScopedTolerantDecoding {
public:
    explicit ScopedTolerantDecoding(bool tolerant) { hl7TolerantBlockDecoding.set(tolerant); }
    ~ScopedTolerantDecoding() { hl7TolerantBlockDecoding.set(OFTrue); }
    ScopedTolerantDecoding(const ScopedTolerantDecoding&) = delete;
    ScopedTolerantDecoding& operator=(const ScopedTolerantDecoding&) = delete;
};

// Sets the client's encoding switch for one test and puts the default back.
class ScopedSimpleEncoding {
public:
    explicit ScopedSimpleEncoding(bool simple) { hl7SimpleBlockEncoding.set(simple); }
    ~ScopedSimpleEncoding() { hl7SimpleBlockEncoding.set(OFTrue); }
    ScopedSimpleEncoding(const ScopedSimpleEncoding&) = delete;
    ScopedSimpleEncoding& operator=(const ScopedSimpleEncoding&) = delete;
};

}  // namespace hl7_testing
