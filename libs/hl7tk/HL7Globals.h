#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/ofstd/ofglobal.h>
#include <dcmtk/ofstd/oftypes.h>

// Process-wide objects of the HL7 toolkit.
//
// They are made during static initialisation and released at exit, after
// main has returned. Each switch guards its value with a mutex of its own, so
// get() and set() may be called from any thread.

// Block decoding and validation report format faults as warnings ending in
// "- ignored" and carry on (true), or fail on them (false). Default true.
extern OFGlobal<OFBool> hl7TolerantBlockDecoding;

// The socket client sends its blocks in the simple (MLLP) form (true) or in
// the hybrid lower layer form (false). Default true.
extern OFGlobal<OFBool> hl7SimpleBlockEncoding;

// Name of the network classes' DCMTK logger.
#define HL7NET_LOGGER_NAME "hl7tk.hl7net"

// The DCMTK logger "hl7tk.hl7net" of the block framing and the socket classes.
// The message model does not log. Any thread may log through it.
extern OFLogger hl7netLogger;

// Log through hl7netLogger; msg is a stream expression ("text " << value), so
// peer-controlled text never becomes a format string.
#define HL7NET_TRACE(msg) OFLOG_TRACE(hl7netLogger, msg)
#define HL7NET_DEBUG(msg) OFLOG_DEBUG(hl7netLogger, msg)
#define HL7NET_INFO(msg) OFLOG_INFO(hl7netLogger, msg)
#define HL7NET_WARN(msg) OFLOG_WARN(hl7netLogger, msg)
#define HL7NET_ERROR(msg) OFLOG_ERROR(hl7netLogger, msg)
