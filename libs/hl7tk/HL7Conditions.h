#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

// The status conditions of the HL7 toolkit.
//
// Results travel as DCMTK OFCondition values. Besides DCMTK's own EC_Normal
// and EC_IllegalParameter (null pointer, position 0), the message model
// answers the conditions below, all of module OFM_hl7tk with error status.
// Callers test good() / bad() and log text(); compare with these constants
// (module, code and status are compared, not the text).

// Module number of the message model's conditions.
const unsigned short OFM_hl7tk = 100;

// Module number of the network classes' conditions (block framing, sockets);
// those conditions are declared with the network classes.
const unsigned short OFM_hl7net = 101;

// "rule not loaded": answered by no operation.
extern const OFConditionConst HL7EC_RuleNotLoaded;
// "rule not found": HL7Message::loadRules, hence HL7Message::setVersion.
extern const OFConditionConst HL7EC_RuleNotFound;
// "file not found": HL7Message::readFile.
extern const OFConditionConst HL7EC_FileNotFound;
// "file access denied": HL7Message::readFile.
extern const OFConditionConst HL7EC_FileAccessDenied;
// "file access failed": the file cannot be opened (readFile, writeFile).
extern const OFConditionConst HL7EC_FileAccessFailed;
// "failed to read file": a read error in readFile; a failed write, flush or
// close in writeFile (the text is the same for both directions).
extern const OFConditionConst HL7EC_FailedToReadFile;
// "protocol version not supported": HL7Message::setVersion.
extern const OFConditionConst HL7EC_ProtocolVersionNotSupported;
// "message format not supported": no MSH where the header must be.
extern const OFConditionConst HL7EC_MessageFormatNotSupported;
// "message type not supported": not answered by the toolkit; the order
// intake uses the text in its acknowledgements.
extern const OFConditionConst HL7EC_MessageTypeNotSupported;
// "message header format error": an MSH line shorter than 8 characters.
extern const OFConditionConst HL7EC_MessageHeaderFormatError;
// "MSH version error": answered by no operation.
extern const OFConditionConst HL7EC_MSHVersionError;
// "MSH version unknown": answered by no operation.
extern const OFConditionConst HL7EC_MSHVersionUnknown;
// "not enough segments": fewer than two lines, or no segment line at all.
extern const OFConditionConst HL7EC_NotEnoughSegments;
// "bad field separator": a line after the header that is no segment, of four
// characters or more: its fourth character is not the message's field
// separator, or no segment name stands before it; the rest of a field that
// held a raw line feed makes such a line. A refusal when HL7Message::parse
// or readFile answers it, like HL7EC_InvalidMessage.
extern const OFConditionConst HL7EC_BadFieldSeparator;
// "invalid HL7 message": the text holds a NUL byte. A refusal: the message
// keeps its header so that the sender can be answered (HL7Message::parse).
extern const OFConditionConst HL7EC_InvalidMessage;
// "invalid HL7 message (more than one MSH segment)": two messages in one
// text. A refusal, like HL7EC_InvalidMessage.
extern const OFConditionConst HL7EC_MoreThanOneHeader;
// "invalid HL7 message (a line that is no segment)": a line after the header
// that is no segment and too short to have a fourth character, where "bad
// field separator" would name what it does not have: one to three bytes that
// no framing leaves (a DOS end-of-file byte where 0x1A is one of the
// message's delimiters, the short rest of a field that held a raw line
// feed). A refusal, like HL7EC_BadFieldSeparator.
extern const OFConditionConst HL7EC_LineIsNoSegment;
// "Illegal Call, perhaps wrong parameters": copyFrom with an object of
// another class.
extern const OFConditionConst HL7EC_IllegalCall;
// "Illegal message path": answered by no operation.
extern const OFConditionConst HL7EC_IllegalMessagePath;
// "Invalid message path": answered by no operation.
extern const OFConditionConst HL7EC_InvalidMessagePath;

// True for the refusals of HL7Message::parse (HL7EC_InvalidMessage,
// HL7EC_MoreThanOneHeader, HL7EC_BadFieldSeparator, HL7EC_LineIsNoSegment):
// a text that came as a message but is not one whole message. Unlike the
// other parse failures, which find no header to read, the message holds its
// header afterwards (when it could be read), and the sender is answered with
// an application error acknowledgement rather than a NAK.
bool hl7IsRefusal(const OFCondition& condition);
