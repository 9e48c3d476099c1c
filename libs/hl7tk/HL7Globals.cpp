#include "hl7tk/HL7Globals.h"

OFGlobal<OFBool> hl7TolerantBlockDecoding(OFTrue);
OFGlobal<OFBool> hl7SimpleBlockEncoding(OFTrue);

OFLogger hl7netLogger = OFLog::getLogger(HL7NET_LOGGER_NAME);
