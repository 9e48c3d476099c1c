#pragma once

#include "hl7tk/HL7Conditions.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

// The status conditions of the HL7 network classes: block framing, socket
// server and socket client. All of module OFM_hl7net (101) with error status;
// success is DCMTK's EC_Normal. Compare results with these constants (module,
// code and status are compared, not the text).

// "No socket": answered by no operation.
extern const OFConditionConst HL7EC_NoSocket;
// "Failed to receive message": HL7SocketClient::Send got an answer that does
// not decode, that is too large, a negative acknowledgement, or one whose
// MSA-1 is no acknowledgment code.
extern const OFConditionConst HL7EC_InvalidResponse;
// "Failed to receive message": HL7SocketClient::Send got no answer within the
// time-out.
extern const OFConditionConst HL7EC_ResponseTimeout;
// "Failed to send message": HL7SocketClient::Send while not connected, or the
// request could not be sent completely within the time-out.
extern const OFConditionConst HL7EC_SendFailed;
// "Empty message (no data)": answered by no operation.
extern const OFConditionConst HL7EC_EmptyMessage;
// "Application Error": answered by no operation.
extern const OFConditionConst HL7EC_ApplicationError;
// "Application Reject": answered by no operation.
extern const OFConditionConst HL7EC_ApplicationReject;
// "Socket error": HL7SocketServer::Start, HL7SocketClient::Connect.
extern const OFConditionConst HL7EC_SocketError;
// "Format Error": block decoding of an empty input or with delimiter faults.
extern const OFConditionConst HL7EC_FormatError;
// "Checksum Error": block decoding, checksum mismatch (strict decoding).
extern const OFConditionConst HL7EC_ChecksumError;
// "Block Size Error": block decoding of a block too short or whose size field
// does not match; block encoding of data too long for the size field.
extern const OFConditionConst HL7EC_BlockSizeError;
// "Unknown Block type": block type validation in strict decoding.
extern const OFConditionConst HL7EC_UnknownBlockType;
// "network operation timed out": answered by no operation.
extern const OFConditionConst HL7EC_NetworkTimeout;
// "wrong acknowledge format": answered by no operation.
extern const OFConditionConst HL7EC_WrongAcknowledgeFormat;
// "unknown acknowledge code": answered by no operation; HL7SocketClient::Send
// logs its text for an answer whose MSA-1 is no code of HL7 table 0008.
extern const OFConditionConst HL7EC_UnknownAcknowledgeCode;
