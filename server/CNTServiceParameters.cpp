/*
 * Reads and writes the values of one service's parameters in the registry, each section a key
 * under that service's Parameters key. Every accessor opens its section through openSection, which
 * creates the chain of keys on the way, so even a read can leave empty keys behind. Writers pass
 * the registry's result through finishWrite, which flushes on success when the object was made
 * with flushWrites. Readers check the stored type and form, fall back to the caller's default and
 * report the cause in error.
 */
#include "server/CNTServiceParameters.h"

#include "platform/LastError.h"
#include "server/CNTEventLogSource.h"

#include <utility>

namespace {

using platform::RegistryKey;
namespace registry = platform::registry;

constexpr std::uint32_t ReadWrite = registry::KeyRead | registry::KeyWrite;

}  // namespace

CNTServiceParameters::CNTServiceParameters(std::string serviceName, bool flushWrites)
    : serviceName_(std::move(serviceName)), flushWrites_(flushWrites) {}

// Opens the services key with the requested access, Parameters always read-write, then the
// section; the first failure's code is left in error, 0 on success.
bool CNTServiceParameters::openSection(const std::string& section, bool forWriting, RegistryKey& key,
                                       std::uint32_t& error) {
    // The services key always exists under Windows; in the store it is made on
    // first use.
    RegistryKey services;
    RegistryKey parameters;
    long result = RegistryKey::localMachine().createKey("SYSTEM\\CurrentControlSet\\Services",
                                                        forWriting ? ReadWrite : registry::KeyRead, services);
    if (result == 0) result = services.createKey(serviceName_ + "\\Parameters", ReadWrite, parameters);
    if (result == 0) result = parameters.createKey(section, forWriting ? ReadWrite : registry::KeyRead, key);
    error = static_cast<std::uint32_t>(result);
    return result == 0;
}

// Flushes only a successful write, and only when the object was made to flush; the result becomes
// true or false unchanged.
bool CNTServiceParameters::finishWrite(const RegistryKey& key, long result) {
    if (result == 0 && flushWrites_) key.flush();
    return result == 0;
}

bool CNTServiceParameters::setString(const std::string& section, const char* valueName, const char* text) {
    RegistryKey key;
    std::uint32_t error = 0;
    // Deleting the section opens Parameters without creating it, and is never flushed.
    if (valueName == nullptr) {
        // Deleting the section itself.
        RegistryKey parameters;
        long result = RegistryKey::localMachine().openKey(
            "SYSTEM\\CurrentControlSet\\Services\\" + serviceName_ + "\\Parameters", ReadWrite, parameters);
        if (result == 0) result = parameters.deleteKey(section);
        return result == 0;
    }
    if (!openSection(section, true, key, error)) return false;
    if (text == nullptr) return finishWrite(key, key.deleteValue(valueName));
    std::string data = text;
    // Sz data carries its terminating NUL, as getString requires.
    data += '\0';
    return finishWrite(key, key.setValue(valueName, registry::Sz, data));
}

bool CNTServiceParameters::setInt(const std::string& section, const std::string& valueName, std::uint32_t value) {
    RegistryKey key;
    std::uint32_t error = 0;
    if (!openSection(section, true, key, error)) return false;
    return finishWrite(key, key.setValue(valueName, registry::Dword, platform::registryDword(value)));
}

bool CNTServiceParameters::setStringList(const std::string& section, const std::string& valueName,
                                         const std::vector<std::string>& list) {
    RegistryKey key;
    std::uint32_t error = 0;
    if (!openSection(section, true, key, error)) return false;
    // The list writer's error becomes finishWrite's result, so a failed list is neither flushed
    // nor reported beyond false.
    const bool written = WriteRegistryStringList(key, valueName, list, error);
    return finishWrite(key, written ? 0 : static_cast<long>(error));
}

bool CNTServiceParameters::setBinary(const std::string& section, const std::string& valueName,
                                     const std::string& bytes) {
    RegistryKey key;
    std::uint32_t error = 0;
    if (!openSection(section, true, key, error)) return false;
    return finishWrite(key, key.setValue(valueName, registry::Binary, bytes));
}

std::string CNTServiceParameters::getString(const std::string& section, const std::string& valueName,
                                            const std::string& defaultText, std::uint32_t& error) {
    RegistryKey key;
    if (!openSection(section, false, key, error)) return defaultText;
    std::uint32_t type = 0;
    std::string data;
    if (long result = key.queryValue(valueName, type, data); result != 0) {
        error = static_cast<std::uint32_t>(result);
        return defaultText;
    }
    // Sz or ExpandSz, non-empty and NUL-terminated; the text ends at its first NUL, so stored a
    // NUL b NUL reads as "a".
    if ((type != registry::Sz && type != registry::ExpandSz) || data.empty() || data.back() != '\0') {
        error = platform::win32::ErrorInvalidData;
        return defaultText;
    }
    error = 0;
    return data.substr(0, data.find('\0'));
}

std::uint32_t CNTServiceParameters::getInt(const std::string& section, const std::string& valueName,
                                           std::uint32_t defaultValue, std::uint32_t& error) {
    RegistryKey key;
    if (!openSection(section, false, key, error)) return defaultValue;
    std::uint32_t type = 0;
    std::string data;
    if (long result = key.queryValue(valueName, type, data); result != 0) {
        error = static_cast<std::uint32_t>(result);
        return defaultValue;
    }
    // Exactly four bytes of Dword type; any other size or type is rejected.
    if (type != registry::Dword || data.size() != 4) {
        error = platform::win32::ErrorInvalidData;
        return defaultValue;
    }
    error = 0;
    return platform::registryDwordValue(data);
}

bool CNTServiceParameters::getStringList(const std::string& section, const std::string& valueName,
                                         std::vector<std::string>& list) {
    list.clear();
    RegistryKey key;
    std::uint32_t error = 0;
    // The error is dropped: the caller learns only true or false, the list left empty when the
    // section cannot be opened.
    if (!openSection(section, false, key, error)) return false;
    return ReadRegistryStringList(key, valueName, list, error);
}

bool CNTServiceParameters::getBinary(const std::string& section, const std::string& valueName, std::string& bytes,
                                     std::uint32_t& error) {
    bytes.clear();
    RegistryKey key;
    if (!openSection(section, false, key, error)) return false;
    std::uint32_t type = 0;
    std::string data;
    if (long result = key.queryValue(valueName, type, data); result != 0) {
        error = static_cast<std::uint32_t>(result);
        return false;
    }
    // Any type other than Binary is rejected, with bytes left empty.
    if (type != registry::Binary) {
        error = platform::win32::ErrorInvalidData;
        return false;
    }
    error = 0;
    bytes = std::move(data);
    return true;
}
