#pragma once

#include <optional>
#include <string_view>

// MSA-1, the acknowledgment code of an answer (HL7 table 0008): what the
// partner did with the message that MSA-2 names. AA, AE and AR answer for
// the receiving application, CA, CE and CR (enhanced mode) for its commit.
enum class HL7AcknowledgmentCode {
    ApplicationAccept,  // AA
    ApplicationError,   // AE
    ApplicationReject,  // AR
    CommitAccept,       // CA
    CommitError,        // CE
    CommitReject,       // CR
};

// The code of an MSA-1 text, compared as a whole text (case-sensitive,
// untrimmed: "ae", " AE " and "" are none); nothing for any other text.
// Stateless; any thread.
std::optional<HL7AcknowledgmentCode> hl7AcknowledgmentCodeFromString(std::string_view text);

// True for AA and CA: the partner has taken the message. AE, AR, CE and CR
// refuse it.
bool hl7IsAcceptance(HL7AcknowledgmentCode code);
