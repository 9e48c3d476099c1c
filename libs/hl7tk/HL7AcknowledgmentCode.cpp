/*
 * Both functions scan the same six rows of HL7 table 0008, so each code's text, enumerator and
 * acceptance stay paired in one place.
 */
#include "hl7tk/HL7AcknowledgmentCode.h"

namespace {

struct Row {
    std::string_view text;
    HL7AcknowledgmentCode code;
    bool accepts;
};

// Each code has one row, so the first match is the only one: "CA" gives CommitAccept, which
// accepts.
constexpr Row table0008[] = {
    {"AA", HL7AcknowledgmentCode::ApplicationAccept, true},  {"AE", HL7AcknowledgmentCode::ApplicationError, false},
    {"AR", HL7AcknowledgmentCode::ApplicationReject, false}, {"CA", HL7AcknowledgmentCode::CommitAccept, true},
    {"CE", HL7AcknowledgmentCode::CommitError, false},       {"CR", HL7AcknowledgmentCode::CommitReject, false},
};

}  // namespace

std::optional<HL7AcknowledgmentCode> hl7AcknowledgmentCodeFromString(std::string_view text) {
    for (const Row& row : table0008) {
        if (text == row.text) return row.code;
    }
    return std::nullopt;
}

bool hl7IsAcceptance(HL7AcknowledgmentCode code) {
    for (const Row& row : table0008) {
        if (code == row.code) return row.accepts;
    }
    // Reached only for a value outside the six enumerators, such as a cast integer.
    return false;
}
