/*
 * Maps the HL7 element of the configuration document to and from HL7Settings. writeDefaults fills
 * a new element with the record's defaults and one default facility. read overwrites the members
 * whose attributes are present, keeps the first Facility element and falls back to a default
 * facility when there is none, and print logs the result. Facilities are built by the helpers in
 * the anonymous namespace, which take a missing name, appName or host from the Default constants
 * and a missing folder from the hl7 subfolders of the incoming and outgoing directories.
 * allowedHosts is split into a trimmed list on read and joined again for printing.
 */
#include "config/HL7Settings.h"

#include "config/FolderAttribute.h"
#include "config/WellKnownPaths.h"

#include "stdext/Logging/Log.h"
#include "stdext/StringUtils.h"
#include "stdext/XmlAttributes.h"

#include <fmt/format.h>
#include <tinyxml2.h>

#include <string>
#include <utility>

namespace Config {

namespace fs = std::filesystem;

namespace {

// Text defaults of a facility, used by the default facility and for name, appName and host when a
// Facility element lacks them.
constexpr const char* DefaultName = "default Name";
constexpr const char* DefaultAppName = "default AppName";
constexpr const char* DefaultHost = "127.0.0.1";
constexpr std::uint32_t DefaultPort = 6666;

// Default facility folders: the hl7 subfolder of the incoming and outgoing directories, computed
// on each call.
fs::path defaultInDir() {
    return getIncomingDirectory() / "hl7";
}
fs::path defaultOutDir() {
    return getOutgoingDirectory() / "hl7";
}

std::unique_ptr<HL7Facility> makeDefaultFacility(MPPSNotificationType notification) {
    return std::make_unique<HL7Facility>(DefaultName, DefaultAppName, FacilityType::TCPIP, defaultInDir(),
                                         defaultOutDir(), DefaultHost, DefaultPort, AckType::ALWAYS, AckType::ALWAYS,
                                         notification);
}

// The string starts as fallback and is handed to readXmlAttribute, so fallback is what comes back
// when the attribute is absent. Passing "" as fallback lets a missing attribute reach the parse
// functions as empty text.
std::string readText(const tinyxml2::XMLElement& element, const char* name, const char* fallback) {
    std::string text = fallback;
    readXmlAttribute(&element, name, text);
    return text;
}

// A Facility element; what it lacks comes from the default facility.
std::unique_ptr<HL7Facility> readFacility(const tinyxml2::XMLElement& element) {
    // When parseFacilityType yields no value, the facility is TCPIP. Likewise both ack types fall
    // back to ALWAYS and MPPSNotification falls back to YES through value_or.
    const FacilityType type = parseFacilityType(readText(element, "type", "")).value_or(FacilityType::TCPIP);

    int port = 0;
    readXmlIntAttribute(&element, "port", port);

    const AckType acceptAckType = parseAckType(readText(element, "acceptAckType", "")).value_or(AckType::ALWAYS);
    const AckType applicationAckType =
        parseAckType(readText(element, "applicationAckType", "")).value_or(AckType::ALWAYS);
    const MPPSNotificationType notification =
        parseMPPSNotificationType(readText(element, "MPPSNotification", "")).value_or(MPPSNotificationType::YES);

    // Arguments are in the same order as in makeDefaultFacility: name, appName, type, inDir,
    // outDir, host, port, accept and application ack types, notification.
    return std::make_unique<HL7Facility>(
        readText(element, "name", DefaultName), readText(element, "appName", DefaultAppName), type,
        readFolderAttribute(element, "inDir", defaultInDir()), readFolderAttribute(element, "outDir", defaultOutDir()),
        readText(element, "host", DefaultHost), static_cast<std::uint32_t>(port), acceptAckType, applicationAckType,
        notification);
}

// The characters trimmed from bindAddress and from each allowedHosts entry.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Example: "a, ,b" yields "a" (comma at 1), then " " trimmed to empty and dropped (comma at 3),
// then "b" with no comma left, so the result is {"a","b"}. Empty text or a trailing comma only
// adds empty pieces, which are dropped, so "" gives an empty list.
std::vector<std::string> splitHostList(const std::string& text) {
    std::vector<std::string> hosts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        std::string host = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        stdext::trim(host, isBlank);
        if (!host.empty()) hosts.push_back(std::move(host));
        if (comma == std::string::npos) return hosts;
        from = comma + 1;
    }
}

// Joins with ", " placed only between entries, e.g. {"a","b"} gives "a, b" and an empty list gives
// "".
std::string hostListText(const std::vector<std::string>& hosts) {
    std::string text;
    for (const std::string& host : hosts) text += (text.empty() ? "" : ", ") + host;
    return text;
}

}  // namespace

// Only stores the element; members keep their in-class defaults until read or writeDefaults runs.
HL7Settings::HL7Settings(tinyxml2::XMLElement* element) : element_(element) {}

void HL7Settings::writeDefaults() {
    if (element_ == nullptr) return;
    // The facility is added to the record before it is written, so the record and the new file
    // hold the same facility.
    facilities_.push_back(makeDefaultFacility(MPPSNotificationType::NO));
    const HL7Facility& facility = *facilities_.back();

    element_->SetAttribute("port", port_);
    element_->SetAttribute("facilityName", facilityName_);
    element_->SetAttribute("applicationName", applicationName_);
    // Empty, so that administrators find them: every interface, any host.
    element_->SetAttribute("bindAddress", bindAddress_.c_str());
    element_->SetAttribute("allowedHosts", "");
    element_->SetAttribute("maxConnections", maxConnections_);

    // One Facilities element holding one Facility with every attribute readFacility looks for, so
    // reading this file back rebuilds the same facility.
    tinyxml2::XMLElement* facilities = element_->InsertNewChildElement("Facilities");
    tinyxml2::XMLElement* entry = facilities->InsertNewChildElement("Facility");
    entry->SetAttribute("name", facility.getName().c_str());
    entry->SetAttribute("appName", facility.getAppName().c_str());
    entry->SetAttribute("type", facilityTypeToString(facility.getType()).c_str());
    entry->SetAttribute("inDir", facility.getInDir().c_str());
    entry->SetAttribute("outDir", facility.getOutDir().c_str());
    entry->SetAttribute("host", facility.getHost().c_str());
    entry->SetAttribute("port", facility.getPort());
    entry->SetAttribute("acceptAckType", ackTypeToString(facility.getAcceptAckType()).c_str());
    entry->SetAttribute("applicationAckType", ackTypeToString(facility.getApplicationAckType()).c_str());
    entry->SetAttribute("MPPSNotification", mppsNotificationTypeToString(facility.getMPPSNotification()).c_str());
}

void HL7Settings::read() {
    if (element_ == nullptr) return;
    // Each reader leaves its member untouched when the attribute is missing, so absent attributes
    // keep the defaults.
    readXmlIntAttribute(element_, "port", port_);
    readXmlIntAttribute(element_, "timeout", timeout_);
    readXmlAttribute(element_, "facilityName", facilityName_);
    readXmlAttribute(element_, "applicationName", applicationName_);
    readXmlAttribute(element_, "bindAddress", bindAddress_);
    // Trimmed so that a value of only blanks, e.g. " ", becomes empty and means every interface.
    stdext::trim(bindAddress_, isBlank);
    std::string allowedHosts;
    readXmlAttribute(element_, "allowedHosts", allowedHosts);
    // Replaced as a whole. An attribute of only commas and blanks gives an empty list, which means
    // any host.
    allowedHosts_ = splitHostList(allowedHosts);
    readXmlUnsignedAttribute(element_, "maxConnections", maxConnections_);

    // The Separators element is optional. Each character is read on its own, so a partial element
    // overrides only the separators it names.
    if (const tinyxml2::XMLElement* separators = element_->FirstChildElement("Separators")) {
        readXmlCharAttribute(separators, "field", fieldSeparator_);
        readXmlCharAttribute(separators, "component", componentSeparator_);
        readXmlCharAttribute(separators, "repetition", repetitionSeparator_);
        readXmlCharAttribute(separators, "escape", escapeCharacter_);
        readXmlCharAttribute(separators, "subcomponent", subcomponentSeparator_);
    }

    // Only one partner is served. Later Facility elements are not read at all,
    // but each is named, so that a user does not wonder why it never answers.
    if (const tinyxml2::XMLElement* list = element_->FirstChildElement("Facilities")) {
        for (const tinyxml2::XMLElement* facility = list->FirstChildElement("Facility"); facility != nullptr;
             facility = facility->NextSiblingElement("Facility")) {
            // facilities_ is empty only until the first Facility element has been kept, so every
            // later element takes the warning branch.
            if (facilities_.empty()) {
                facilities_.push_back(readFacility(*facility));
                continue;
            }
            // A Facility without a name is still warned about, with empty quotes.
            const char* name = facility->Attribute("name");
            stdext::getLog().warning(
                fmt::format(R"(The HL7 facility "{}" is ignored: only the first facility of the configuration is used)",
                            name != nullptr ? name : ""));
        }
    }

    // Covers a missing Facilities element and one without any Facility child alike.
    if (facilities_.empty()) {
        stdext::getLog().info("no facility in config.xml defined (Corvane is working with default HL7 facility)");
        facilities_.push_back(makeDefaultFacility(MPPSNotificationType::YES));
    }
}

// Empty bindAddress or allowedHosts and a zero maxConnections are printed as their meaning. For
// example, 0 prints "any number of connections" and 256 prints "at most 256 connections".
void HL7Settings::print() const {
    stdext::Log& log = stdext::getLog();
    stdext::debugWithOwnHeading(
        log,
        fmt::format("HL7 server configuration:\n"
                    "    {} is the Worklist HL7 port\n"
                    "    {} is the application name of Corvane\n"
                    "    {} is the facility name of Corvane\n"
                    "    {} milliseconds is the connection timeout for reading and writing from/to the network\n"
                    "    {} is used to separate message fields\n"
                    "    {} is used to separate repetitions in messages\n"
                    "    {} is used to escape characters\n"
                    "    {} is used to separate sub-components of a message\n"
                    "    {} is the address the HL7 port listens on\n"
                    "    {} may send HL7 messages\n"
                    "    {} connections are served at once on the HL7 port",
                    port_, applicationName_, facilityName_, timeout_, fieldSeparator_, repetitionSeparator_,
                    escapeCharacter_, subcomponentSeparator_, bindAddress_.empty() ? "every interface" : bindAddress_,
                    allowedHosts_.empty() ? "any host" : hostListText(allowedHosts_),
                    maxConnections_ == 0 ? std::string("any number of") : fmt::format("at most {}", maxConnections_)));

    // One block per facility; the folders are printed through path::string.
    for (const auto& facility : facilities_) {
        stdext::debugWithOwnHeading(log, fmt::format(
            "Configured HL7 facility:\n"
            "    Name: {}\n"
            "    AppName: {}\n"
            "    Type: {}\n"
            "    Reading folder: {}\n"
            "    Writing to folder: {}\n"
            "    Host: {}\n"
            "    Port: {}\n"
            "    Accept AckType: {}\n"
            "    Application AckType: {}\n"
            "    Notification Type: {}",
            facility->getName(), facility->getAppName(), facilityTypeToString(facility->getType()),
            facility->getInDir().string(), facility->getOutDir().string(), facility->getHost(), facility->getPort(),
            ackTypeToString(facility->getAcceptAckType()), ackTypeToString(facility->getApplicationAckType()),
            mppsNotificationTypeToString(facility->getMPPSNotification())));
    }
}

// Builds a fresh vector of copied paths. With only the default TCPIP facility the result is empty.
std::vector<fs::path> HL7Settings::getFileFacilityDirectories() const {
    std::vector<fs::path> folders;
    for (const auto& facility : facilities_) {
        if (facility->getType() == FacilityType::FILE) folders.push_back(facility->getInDir());
    }
    return folders;
}

}  // namespace Config
