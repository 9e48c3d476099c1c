/*
 * Writes events through a platform::EventSource that is opened and closed around each report under
 * a mutex. It also registers and unregisters sources as keys and values in the registry store and
 * keeps the log key's Sources list as REG_MULTI_SZ. Install creates the log and source keys,
 * writes the message-file values, then adds the source name to Sources. Uninstall deletes the
 * source key, then removes the name from Sources. The list helpers pack and unpack NUL-separated
 * texts and report failure both as the return value and as a code.
 */
#include "server/CNTEventLogSource.h"

#include "platform/LastError.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace {

constexpr const char* EventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
constexpr std::uint32_t ReadWrite = platform::registry::KeyRead | platform::registry::KeyWrite;

bool setText(const platform::RegistryKey& key, const std::string& name, const std::string& text) {
    std::string data = text;
    // REG_SZ data carries its terminating NUL inside the value.
    data += '\0';
    return key.setValue(name, platform::registry::Sz, data) == 0;
}

bool setDword(const platform::RegistryKey& key, const std::string& name, std::uint32_t value) {
    return key.setValue(name, platform::registry::Dword, platform::registryDword(value)) == 0;
}

// Fails with ErrorFilenameExcedRange when the path does not fit a buffer of
// MaxKeyPath bytes.
bool fitsKeyPath(const std::string& path) {
    // The comparison is strictly less, leaving room for the NUL: a 4095-byte path fits and a
    // 4096-byte path does not.
    if (path.size() < CNTEventLogSource::MaxKeyPath) return true;
    platform::setLastError(platform::win32::ErrorFilenameExcedRange);
    return false;
}

}  // namespace

CNTEventLogSource::CNTEventLogSource(std::string sourceName, std::string logName)
    : sourceName_(std::move(sourceName)), logName_(std::move(logName)) {}

bool CNTEventLogSource::Report(std::uint16_t type, std::uint16_t category, std::uint32_t eventId,
                               const std::vector<std::string>& strings) {
    std::lock_guard lock(mutex_);
    source_.close();  // a registration left from before
    // Opening on each report picks up the current server and source names.
    if (!source_.open(serverName_, sourceName_)) return false;
    const bool reported = source_.report(type, category, eventId, strings);
    // The close below may change the last error, so the report's error is saved and put back.
    const platform::LastError error = platform::getLastError();
    source_.close();
    platform::restoreLastError(error);
    return reported;
}

bool CNTEventLogSource::ReportText(std::uint16_t type, std::uint32_t eventId, const std::string& text) {
    return Report(type, 0, eventId, {text});
}

bool CNTEventLogSource::ReportTexts(std::uint16_t type, std::uint32_t eventId, const std::string& first,
                                    const std::string& second) {
    return Report(type, 0, eventId, {first, second});
}

bool CNTEventLogSource::ReportTextAndNumber(std::uint16_t type, std::uint32_t eventId, const std::string& text,
                                            std::uint32_t number, bool hexadecimal) {
    char digits[16];
    // 16 bytes hold the longest output, 10 decimal digits plus the NUL. 255 gives "000000FF" in
    // hexadecimal and "255" otherwise.
    std::snprintf(digits, sizeof digits, hexadecimal ? "%08X" : "%u", number);
    return Report(type, 0, eventId, {text, digits});
}

bool CNTEventLogSource::Install(const std::string& logName, const std::string& sourceName,
                                const std::string& messageFile, const std::string& categoryMessageFile,
                                const std::string& parameterMessageFile, std::uint32_t typesSupported,
                                std::uint32_t categoryCount) {
    const std::string logPath = EventLogKey + logName;
    // Both paths are checked before any key is created, so a name that is too long leaves the
    // registry unchanged.
    if (!fitsKeyPath(logPath) || !fitsKeyPath(logPath + "\\" + sourceName)) return false;
    const platform::RegistryKey root = platform::RegistryKey::localMachine();
    platform::RegistryKey logKey;
    if (long error = root.createKey(logPath, ReadWrite, logKey); error != 0) {
        platform::setLastError(static_cast<int>(error));
        return false;
    }
    platform::RegistryKey sourceKey;
    if (long error = logKey.createKey(sourceName, ReadWrite, sourceKey); error != 0) {
        platform::setLastError(static_cast<int>(error));
        return false;
    }

    bool outcome = false;
    if (!messageFile.empty()) {
        outcome = setText(sourceKey, "EventMessageFile", messageFile);
        // TypesSupported is written even when the message-file write failed; outcome stays false
        // in that case.
        outcome = setDword(sourceKey, "TypesSupported", typesSupported) && outcome;
    } else {
        platform::setLastError(platform::win32::ErrorInvalidParameter);
    }
    // Each optional value is written only while every earlier write succeeded.
    if (outcome && categoryCount != 0) outcome = setDword(sourceKey, "CategoryCount", categoryCount);
    if (outcome && !categoryMessageFile.empty())
        outcome = setText(sourceKey, "CategoryMessageFile", categoryMessageFile);
    if (outcome && !parameterMessageFile.empty()) {
        outcome = setText(sourceKey, "ParameterMessageFile", parameterMessageFile);
    }

    if (outcome) {
        // Windows always has the list; this store starts empty, so a missing
        // list is a new one. A list of the wrong form is left as it is.
        std::vector<std::string> sources;
        std::uint32_t error = 0;
        const bool read = ReadRegistryStringList(logKey, "Sources", sources, error);
        // Goes on when the list was read or the value is missing, in which case sources is empty
        // and the list becomes just this name. A name already present is not added again. A failed
        // write does not change outcome.
        if ((read || error == platform::win32::ErrorFileNotFound) &&
            std::find(sources.begin(), sources.end(), sourceName) == sources.end()) {
            sources.push_back(sourceName);
            WriteRegistryStringList(logKey, "Sources", sources, error);
        }
    }
    return outcome;
}

bool CNTEventLogSource::Uninstall(const std::string& logName, const std::string& sourceName) {
    const std::string logPath = EventLogKey + logName;
    // Only the longer path is checked, because the log path is its prefix.
    if (!fitsKeyPath(logPath + "\\" + sourceName)) return false;
    const platform::RegistryKey root = platform::RegistryKey::localMachine();
    if (long error = root.deleteKey(logPath + "\\" + sourceName); error != 0) {
        platform::setLastError(static_cast<int>(error));
        return false;
    }
    platform::RegistryKey logKey;
    if (root.openKey(logPath, ReadWrite, logKey) == 0) {
        std::vector<std::string> sources;
        std::uint32_t error = 0;
        // Only a readable list is edited. A missing or malformed Sources value is left as it is,
        // and Uninstall still returns true.
        if (ReadRegistryStringList(logKey, "Sources", sources, error)) {
            auto it = std::find(sources.begin(), sources.end(), sourceName);
            if (it != sources.end()) {
                sources.erase(it);
                WriteRegistryStringList(logKey, "Sources", sources, error);
            }
        }
    }
    return true;
}

std::string CNTEventLogSource::SourceName() const {
    std::lock_guard lock(mutex_);
    return sourceName_;
}

void CNTEventLogSource::SetSourceName(const std::string& name) {
    std::lock_guard lock(mutex_);
    sourceName_ = name;
}

std::string CNTEventLogSource::LogName() const {
    std::lock_guard lock(mutex_);
    return logName_;
}

void CNTEventLogSource::SetLogName(const std::string& name) {
    std::lock_guard lock(mutex_);
    logName_ = name;
}

std::string CNTEventLogSource::ServerName() const {
    std::lock_guard lock(mutex_);
    return serverName_;
}

void CNTEventLogSource::SetServerName(const std::string& name) {
    std::lock_guard lock(mutex_);
    serverName_ = name;
}

bool ReadRegistryStringList(const platform::RegistryKey& key, const std::string& valueName,
                            std::vector<std::string>& list, std::uint32_t& error) {
    list.clear();
    error = 0;
    std::uint32_t type = 0;
    std::string data;
    try {
        if (long result = key.queryValue(valueName, type, data); result != 0) {
            error = static_cast<std::uint32_t>(result);
            return false;
        }
        const bool terminated =
            !data.empty() && data.back() == '\0' && (data.size() < 2 || data[data.size() - 2] == '\0');
        if (type != platform::registry::MultiSz || !terminated) {
            error = platform::win32::ErrorInvalidData;
            return false;
        }
        std::size_t start = 0;
        // Stops at the first empty text, the double NUL, so anything after it is ignored.
        while (start < data.size() && data[start] != '\0') {
            const std::size_t end = data.find('\0', start);
            list.push_back(data.substr(start, end - start));
            start = end + 1;
        }
    } catch (const std::bad_alloc&) {
        list.clear();
        error = platform::win32::ErrorOutOfMemory;
        platform::setLastError(platform::win32::ErrorOutOfMemory);
        return false;
    }
    return true;
}

bool WriteRegistryStringList(const platform::RegistryKey& key, const std::string& valueName,
                             const std::vector<std::string>& list, std::uint32_t& error) {
    error = 0;
    std::string data;
    try {
        for (const auto& text : list) {
            // An empty text would produce the double NUL that ends the list for readers, so
            // writing stops there: {"a","","b"} becomes "a\0\0".
            if (text.empty()) break;
            data += text;
            data += '\0';
        }
        // An empty list is written as a single "\0", which ReadRegistryStringList accepts as an
        // empty list.
        data += '\0';
    } catch (const std::bad_alloc&) {
        error = platform::win32::ErrorOutOfMemory;
        platform::setLastError(platform::win32::ErrorOutOfMemory);
        return false;
    }
    if (long result = key.setValue(valueName, platform::registry::MultiSz, data); result != 0) {
        error = static_cast<std::uint32_t>(result);
        return false;
    }
    return true;
}
