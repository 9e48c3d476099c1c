/*
 * Maps an MSH-12 text to its code by a linear search of a table whose index is the code. The
 * static_assert ties the table's length to the last enumerator.
 */
#include "hl7tk/HL7Version.h"

#include <iterator>
#include <string_view>

namespace {

// In code order: the position is the code.
constexpr std::string_view versionTexts[] = {"2.0", "2.1",   "2.2", "2.3", "2.3.1", "2.4",
                                             "2.5", "2.5.1", "2.6", "2.7", "2.7.1", "3.0"};
static_assert(std::size(versionTexts) == HL7_VERSION_3_0 + 1);

}  // namespace

int hl7VersionFromString(const std::string& text) {
    for (int code = 0; code < static_cast<int>(std::size(versionTexts)); ++code) {
        if (text == versionTexts[code]) return code;
    }
    return HL7_UNKNOWN_VERSION;
}
