#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/ofstd/ofglobal.h>
#include <dcmtk/ofstd/oftypes.h>

#include <fmt/format.h>

#include <string>

// Process-wide objects of the HL7 toolkit.
//
// They are made during static initialisation and released at exit, after
// main has returned. Each switch guards its value with a mutex of its own, so
// get() and set() may be called from any thread.

// The socket client sends its blocks in the simple (MLLP) form (true) or in
// the hybrid lower layer form (false). Default true.
extern OFGlobal<OFBool> hl7SimpleBlockEncoding;

// Name of the network classes' DCMTK logger.
#define HL7NET_LOGGER_NAME "hl7tk.hl7net"

// The DCMTK logger "hl7tk.hl7net" of the block framing and the socket classes.
// The message model does not log. Any thread may log through it.
extern OFLogger hl7netLogger;

// Writes text, every byte of it, to hl7netLogger at level without looking at
// the logger's level again: the HL7NET_ macros have.
void hl7netWrite(dcmtk::log4cplus::LogLevel level, const std::string& text, const char* file, int line);

// Log through hl7netLogger a line composed with fmt, as the rest of the
// program composes its lines: HL7NET_ERROR("failed to connect to {}:{} ({})",
// host, port, reason). The format is a literal, checked when compiling;
// peer-controlled text is always an argument, never the format. Nothing is
// composed at a level the logger leaves out.
#define HL7NET_LOG_AT(level, ...)                                             \
    do {                                                                      \
        if (hl7netLogger.isEnabledFor(level)) {                               \
            hl7netWrite(level, fmt::format(__VA_ARGS__), __FILE__, __LINE__); \
        }                                                                     \
    } while (false)
#define HL7NET_TRACE(...) HL7NET_LOG_AT(dcmtk::log4cplus::TRACE_LOG_LEVEL, __VA_ARGS__)
#define HL7NET_DEBUG(...) HL7NET_LOG_AT(dcmtk::log4cplus::DEBUG_LOG_LEVEL, __VA_ARGS__)
#define HL7NET_INFO(...) HL7NET_LOG_AT(dcmtk::log4cplus::INFO_LOG_LEVEL, __VA_ARGS__)
#define HL7NET_WARN(...) HL7NET_LOG_AT(dcmtk::log4cplus::WARN_LOG_LEVEL, __VA_ARGS__)
#define HL7NET_ERROR(...) HL7NET_LOG_AT(dcmtk::log4cplus::ERROR_LOG_LEVEL, __VA_ARGS__)
