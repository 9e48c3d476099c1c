#pragma once

#include "hl7tk/HL7Globals.h"
#include "hl7tk/hl7net/HL7SocketBlock.h"
#include "support/WireBytes.h"

#include <string>
#include <string_view>

namespace hl7_testing {

// data framed in the simple (MLLP) form.
inline std::string simpleBlock(const std::string& data) {
    return testing_support::wire("<SB>") + data + testing_support::wire("<EB><CR>");
}

// The block raw decodes to, tolerantly; its status is the decoding's result.
inline HL7SocketBlock decodedBlock(std::string_view raw) {
    HL7SocketBlock block;
    block.decode(raw, true);
    return block;
}

// Sets the client's encoding switch for one test and puts the default back.
class ScopedSimpleEncoding {
public:
    explicit ScopedSimpleEncoding(bool simple) { hl7SimpleBlockEncoding.set(simple); }
    ~ScopedSimpleEncoding() { hl7SimpleBlockEncoding.set(OFTrue); }
    ScopedSimpleEncoding(const ScopedSimpleEncoding&) = delete;
    ScopedSimpleEncoding& operator=(const ScopedSimpleEncoding&) = delete;
};

}  // namespace hl7_testing
