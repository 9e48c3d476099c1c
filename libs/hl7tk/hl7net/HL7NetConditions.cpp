/*
 * Defines the status constants declared in the header. Each one is built with makeOFConditionConst
 * from module OFM_hl7net, a code that no other constant in this list uses, error status and its
 * text.
 */
#include "hl7tk/hl7net/HL7NetConditions.h"

makeOFConditionConst(HL7EC_NoSocket, OFM_hl7net, 0x0A, OF_error, "No socket");
// This constant and the next share their text and differ only in code, so a caller that compares
// conditions tells a bad answer from a time-out, while one that compares texts cannot.
makeOFConditionConst(HL7EC_InvalidResponse, OFM_hl7net, 0x0B, OF_error, "Failed to receive message");
makeOFConditionConst(HL7EC_ResponseTimeout, OFM_hl7net, 0x0C, OF_error, "Failed to receive message");
makeOFConditionConst(HL7EC_SendFailed, OFM_hl7net, 0x0D, OF_error, "Failed to send message");
makeOFConditionConst(HL7EC_EmptyMessage, OFM_hl7net, 0x0E, OF_error, "Empty message (no data)");
makeOFConditionConst(HL7EC_ApplicationError, OFM_hl7net, 0x0F, OF_error, "Application Error");
makeOFConditionConst(HL7EC_ApplicationReject, OFM_hl7net, 0x10, OF_error, "Application Reject");
makeOFConditionConst(HL7EC_SocketError, OFM_hl7net, 0x11, OF_error, "Socket error");
makeOFConditionConst(HL7EC_FormatError, OFM_hl7net, 0x1E, OF_error, "Format Error");
makeOFConditionConst(HL7EC_ChecksumError, OFM_hl7net, 0x1F, OF_error, "Checksum Error");
makeOFConditionConst(HL7EC_BlockSizeError, OFM_hl7net, 0x20, OF_error, "Block Size Error");
makeOFConditionConst(HL7EC_UnknownBlockType, OFM_hl7net, 0x21, OF_error, "Unknown Block type");
makeOFConditionConst(HL7EC_NetworkTimeout, OFM_hl7net, 0x65, OF_error, "network operation timed out");
makeOFConditionConst(HL7EC_WrongAcknowledgeFormat, OFM_hl7net, 0x66, OF_error, "wrong acknowledge format");
makeOFConditionConst(HL7EC_UnknownAcknowledgeCode, OFM_hl7net, 0x67, OF_error, "unknown acknowledge code");
