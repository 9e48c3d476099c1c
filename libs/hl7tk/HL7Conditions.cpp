/*
 * Defines the toolkit's condition constants, all in module OFM_hl7tk with error status, and the
 * test that picks out parse refusals. Conditions compare by module, code and status, so each code
 * here must stay unique within the module. The codes fall into groups: 0x02–0x0A, 0x15–0x17,
 * 0x21–0x25, 0x32 and 0x3C–0x3D.
 */
#include "hl7tk/HL7Conditions.h"

makeOFConditionConst(HL7EC_RuleNotLoaded, OFM_hl7tk, 0x02, OF_error, "rule not loaded");
makeOFConditionConst(HL7EC_RuleNotFound, OFM_hl7tk, 0x03, OF_error, "rule not found");
makeOFConditionConst(HL7EC_FileNotFound, OFM_hl7tk, 0x04, OF_error, "file not found");
makeOFConditionConst(HL7EC_FileAccessDenied, OFM_hl7tk, 0x05, OF_error, "file access denied");
makeOFConditionConst(HL7EC_FileAccessFailed, OFM_hl7tk, 0x06, OF_error, "file access failed");
makeOFConditionConst(HL7EC_FailedToReadFile, OFM_hl7tk, 0x07, OF_error, "failed to read file");
makeOFConditionConst(HL7EC_ProtocolVersionNotSupported, OFM_hl7tk, 0x08, OF_error, "protocol version not supported");
makeOFConditionConst(HL7EC_MessageFormatNotSupported, OFM_hl7tk, 0x09, OF_error, "message format not supported");
makeOFConditionConst(HL7EC_MessageTypeNotSupported, OFM_hl7tk, 0x0A, OF_error, "message type not supported");
makeOFConditionConst(HL7EC_MessageHeaderFormatError, OFM_hl7tk, 0x15, OF_error, "message header format error");
makeOFConditionConst(HL7EC_MSHVersionError, OFM_hl7tk, 0x16, OF_error, "MSH version error");
makeOFConditionConst(HL7EC_MSHVersionUnknown, OFM_hl7tk, 0x17, OF_error, "MSH version unknown");
makeOFConditionConst(HL7EC_NotEnoughSegments, OFM_hl7tk, 0x21, OF_error, "not enough segments");
makeOFConditionConst(HL7EC_BadFieldSeparator, OFM_hl7tk, 0x22, OF_error, "bad field separator");
makeOFConditionConst(HL7EC_InvalidMessage, OFM_hl7tk, 0x23, OF_error, "invalid HL7 message");
// Three texts begin with "invalid HL7 message"; these two name their cause in parentheses, so a
// log shows which of the three refusals was answered.
makeOFConditionConst(HL7EC_MoreThanOneHeader, OFM_hl7tk, 0x24, OF_error,
                     "invalid HL7 message (more than one MSH segment)");
makeOFConditionConst(HL7EC_LineIsNoSegment, OFM_hl7tk, 0x25, OF_error,
                     "invalid HL7 message (a line that is no segment)");
makeOFConditionConst(HL7EC_IllegalCall, OFM_hl7tk, 0x32, OF_error, "Illegal Call, perhaps wrong parameters");
makeOFConditionConst(HL7EC_IllegalMessagePath, OFM_hl7tk, 0x3C, OF_error, "Illegal message path");
makeOFConditionConst(HL7EC_InvalidMessagePath, OFM_hl7tk, 0x3D, OF_error, "Invalid message path");

// The result rests only on these four equality tests: a new refusal counts only once it is added
// here, and EC_Normal or a condition of another module answers false.
bool hl7IsRefusal(const OFCondition& condition) {
    return condition == HL7EC_InvalidMessage || condition == HL7EC_MoreThanOneHeader ||
           condition == HL7EC_BadFieldSeparator || condition == HL7EC_LineIsNoSegment;
}
