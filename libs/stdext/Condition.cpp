#include "stdext/Condition.h"

namespace stdext {

OFCondition makeCondition(const std::string& text, unsigned short code) {
    // The four-argument constructor copies the text, so the condition outlives
    // the caller's string.
    return OFCondition(0, code, OF_error, text.c_str());
}

}  // namespace stdext
