/*
 * Builds systemd unit text and service command-line pieces with the characters systemd would
 * expand escaped, looks up local accounts, and hands out the service manager in use. That is the
 * systemd one made on first use, unless a ScopedServiceManager has installed another for its
 * lifetime.
 */
#include "platform/ServiceManager.h"

#include "platform/LastError.h"
#include "platform/SystemdServiceManager.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {
namespace {

// Scopes nest: each saves the value it found and puts it back when it ends.
ServiceManager* currentManager = nullptr;  // set by ScopedServiceManager

// Doubles the characters systemd would expand: '%' specifiers and '$'
// environment variables.
std::string escapeExpansions(std::string_view text) {
    // For "50%$" the result is "50%%$$".
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        if (c == '%' || c == '$') result += c;
        result += c;
    }
    return result;
}

// Doubles only '%', for unit fields where only specifiers are escaped.
std::string escapeSpecifiers(std::string_view text) {
    std::string result;
    for (const char c : text) {
        if (c == '%') result += c;
        result += c;
    }
    return result;
}

}  // namespace

ServiceManager& serviceManager() {
    if (currentManager != nullptr) return *currentManager;
    static const std::unique_ptr<ServiceManager> systemd = makeSystemdServiceManager();
    return *systemd;
}

ScopedServiceManager::ScopedServiceManager(ServiceManager& manager) : previous_(currentManager) {
    currentManager = &manager;
}

ScopedServiceManager::~ScopedServiceManager() {
    currentManager = previous_;
}

std::string quoteServiceArgument(std::string_view argument, bool always) {
    // Quoted when asked, when empty (so it still stands as one argument) or when it holds
    // whitespace, a quote, a backslash or ';'.
    bool quote = always || argument.empty();
    for (const char c : argument) {
        if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == ';') quote = true;
    }
    // Expansions are escaped before quoting: a b% becomes "a b%%", and backslashes and double
    // quotes then get a backslash.
    const std::string escaped = escapeExpansions(argument);
    if (!quote) return escaped;
    std::string result = "\"";
    for (const char c : escaped) {
        if (c == '\\' || c == '"') result += '\\';
        result += c;
    }
    result += '"';
    return result;
}

std::string escapeServiceArguments(std::string_view arguments) {
    return escapeExpansions(arguments);
}

std::string systemdUnitText(const ServiceDefinition& definition) {
    // The title is the first non-empty of description, display name and service name.
    const std::string& title = !definition.description.empty()   ? definition.description
                               : !definition.displayName.empty() ? definition.displayName
                                                                 : definition.serviceName;
    std::string unit = "[Unit]\nDescription=" + escapeSpecifiers(title) + "\n";
    if (!definition.dependencies.empty()) {
        std::string names;
        for (const auto& dependency : definition.dependencies) {
            names += names.empty() ? "" : " ";
            names += escapeSpecifiers(dependency) + ".service";
        }
        unit += "Requires=" + names + "\nAfter=" + names + "\n";
    }
    // The command line is written as given, with no escaping here.
    unit += "\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=" + definition.commandLine + "\n";
    if (!definition.accountName.empty()) unit += "User=" + escapeSpecifiers(definition.accountName) + "\n";
    // Stopping may take 199 attempts of 3 s each before the service gives up;
    // its stop-pending reports extend this further.
    unit += "KillMode=mixed\nTimeoutStopSec=630\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n";
    unit += "\n[Install]\nWantedBy=multi-user.target\n";
    return unit;
}

int lookupAccountName(const std::string& account) {
    if (account.empty()) return win32::ErrorNoneMapped;
    // getpwnam_r reports a too-small buffer with ERANGE, so the buffer doubles from 16384 bytes
    // until the entry fits.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int error;
    while ((error = ::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    // Any other error is turned into its Windows code.
    if (error != 0) return win32FromErrno(error);
    // No error but no entry means the account does not exist.
    return found != nullptr ? 0 : win32::ErrorNoneMapped;
}

}  // namespace platform
