/*
 * Defines the MLLP block-encoding switch, on by default, and the network logger with its write
 * helper.
 */
#include "hl7tk/HL7Globals.h"

OFGlobal<OFBool> hl7SimpleBlockEncoding(OFTrue);

OFLogger hl7netLogger = OFLog::getLogger(HL7NET_LOGGER_NAME);

void hl7netWrite(dcmtk::log4cplus::LogLevel level, const std::string& text, const char* file, int line) {
    hl7netLogger.forcedLog(level, OFString(text.data(), text.size()), file, line);
}
