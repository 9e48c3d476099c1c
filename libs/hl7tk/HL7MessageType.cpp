#include "hl7tk/HL7MessageType.h"

#include "hl7tk/HL7Tokenizer.h"

#include <iterator>
#include <string_view>

namespace {

struct MessageTypeRow {
    std::string_view type;
    std::string_view event;
};

constexpr MessageTypeRow messageTypeRows[] = {
#define HL7TK_MESSAGE_TYPE_ROW(name, type, event) {type, event},
    HL7TK_MESSAGE_TYPES(HL7TK_MESSAGE_TYPE_ROW)
#undef HL7TK_MESSAGE_TYPE_ROW
};
static_assert(std::size(messageTypeRows) == hl7MessageTypeCount);

}  // namespace

int hl7MessageTypeFromString(const std::string& text, char componentSeparator) {
    std::string_view type;
    std::string_view event;
    if (!text.empty()) {
        const std::string_view separator(&componentSeparator, 1);
        HL7Tokenizer tokenizer;
        type = tokenizer.first(text, separator);
        event = tokenizer.next(separator).value_or(std::string_view{});
    }
    if (type == "ACK") return HL7_ACK;
    // Row 0 stands for ACK with any event and was answered above; a repeated
    // key further down never wins because the earlier row matches first.
    for (int code = 1; code < hl7MessageTypeCount; ++code) {
        const MessageTypeRow& row = messageTypeRows[code];
        if (row.type == type && row.event == event) return code;
    }
    return HL7_UNKNOWN_MESSAGE_TYPE;
}
