#pragma once

#include "platform/EventLog.h"
#include "platform/Registry.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The service's event source: events written to the event log (syslog, see
// platform/EventLog.h) under the source name, and the registration of the
// source in the registry store:
//
//   SYSTEM\CurrentControlSet\Services\EventLog\<log>           value "Sources" (list of source names)
//   SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>  values "EventMessageFile", "TypesSupported",
//                                                               "CategoryCount", "CategoryMessageFile",
//                                                               "ParameterMessageFile"
//
// The event texts come from the program's message table
// (resources/EventMessages.txt, embedded as resource 11/1 by linking
// corvane_resources); a program without it writes the events with their ID
// and insertion strings only.
class CNTEventLogSource {
public:
    // Registry paths are formatted into a buffer of this size (NUL included).
    static constexpr std::size_t MaxKeyPath = 4096;

    explicit CNTEventLogSource(std::string sourceName = {}, std::string logName = "Application");
    ~CNTEventLogSource() = default;
    CNTEventLogSource(const CNTEventLogSource&) = delete;
    CNTEventLogSource& operator=(const CNTEventLogSource&) = delete;

    // Writes one event (type platform::eventlog::Error, Information, ...).
    // The source is registered for this report only: false, with the last
    // error, when it cannot be registered (then nothing is written and the
    // next report tries again) or the event cannot be written. Reports from
    // several threads are serialised.
    bool Report(std::uint16_t type, std::uint16_t category, std::uint32_t eventId,
                const std::vector<std::string>& strings);
    // One insertion string, category 0.
    bool ReportText(std::uint16_t type, std::uint32_t eventId, const std::string& text);
    // Two insertion strings in this order, category 0.
    bool ReportTexts(std::uint16_t type, std::uint32_t eventId, const std::string& first, const std::string& second);
    // The text and the number ("%08X" when hexadecimal, else "%u").
    bool ReportTextAndNumber(std::uint16_t type, std::uint32_t eventId, const std::string& text, std::uint32_t number,
                             bool hexadecimal);

    // Registers a source. The message file must be given (else false and
    // nothing is written); the category count, category and parameter
    // message files are written only when not 0 or empty. The source name is
    // added once to the log's "Sources" (created when missing; left alone
    // when it is not a list). False, with the last error, on failure.
    static bool Install(const std::string& logName, const std::string& sourceName, const std::string& messageFile,
                        const std::string& categoryMessageFile, const std::string& parameterMessageFile,
                        std::uint32_t typesSupported, std::uint32_t categoryCount);
    // Deletes the source's key (false, with the registry error as the last
    // error, when that fails, e.g. the key is gone or has subkeys) and takes
    // the first occurrence of the name out of "Sources".
    static bool Uninstall(const std::string& logName, const std::string& sourceName);

    // The names; set before reports start (the service sets the source name
    // from the display name).
    std::string SourceName() const;
    void SetSourceName(const std::string& name);
    std::string LogName() const;
    void SetLogName(const std::string& name);
    std::string ServerName() const;
    void SetServerName(const std::string& name);

private:
    mutable std::mutex mutex_;  // serialises reports; guards the names and source_
    platform::EventSource source_;
    std::string serverName_;
    std::string sourceName_;
    std::string logName_;
};

// Reads a REG_MULTI_SZ value into a list: every NUL-terminated text up to
// the first empty one. The list is cleared first. A value of another type,
// empty, or not ended by a NUL (two NULs from two bytes on) gives error 13
// (ErrorInvalidData); a missing one the registry's error.
bool ReadRegistryStringList(const platform::RegistryKey& key, const std::string& valueName,
                            std::vector<std::string>& list, std::uint32_t& error);

// Writes a list as REG_MULTI_SZ: each text and a NUL, then a final NUL; an
// empty text ends the list there.
bool WriteRegistryStringList(const platform::RegistryKey& key, const std::string& valueName,
                             const std::vector<std::string>& list, std::uint32_t& error);
