#pragma once

#include "platform/Registry.h"

#include <cstdint>
#include <string>
#include <vector>

// The parameters of one service in the registry store, under
// SYSTEM\CurrentControlSet\Services\<service name>\Parameters\<section>.
// A null valueName in setString deletes the section, a null text the value.
// Reading creates missing keys; a value of the wrong type or form gives
// error 13 and the default. A cheap value: CNTService makes one for each
// access, with the service name of that moment.
class CNTServiceParameters {
public:
    // flushWrites: each written value is flushed to the store at once.
    CNTServiceParameters(std::string serviceName, bool flushWrites);

    bool setString(const std::string& section, const char* valueName, const char* text);
    bool setInt(const std::string& section, const std::string& valueName, std::uint32_t value);
    bool setStringList(const std::string& section, const std::string& valueName, const std::vector<std::string>& list);
    bool setBinary(const std::string& section, const std::string& valueName, const std::string& bytes);
    std::string getString(const std::string& section, const std::string& valueName, const std::string& defaultText,
                          std::uint32_t& error);
    std::uint32_t getInt(const std::string& section, const std::string& valueName, std::uint32_t defaultValue,
                         std::uint32_t& error);
    bool getStringList(const std::string& section, const std::string& valueName, std::vector<std::string>& list);
    bool getBinary(const std::string& section, const std::string& valueName, std::string& bytes, std::uint32_t& error);

private:
    bool openSection(const std::string& section, bool forWriting, platform::RegistryKey& key, std::uint32_t& error);
    bool finishWrite(const platform::RegistryKey& key, long result);

    std::string serviceName_;
    bool flushWrites_;
};
