/*
 * Maps the HL7 enumerations to and from their configuration texts and derives a facility's
 * folders. Each enumeration has one constexpr table that both its parse function and its to-text
 * function search through the EnumText helpers, so a text added to a table works both ways.
 * Parsing matches the whole text in any case. HL7Facility only stores its constructor's values;
 * the acknowledgement folders are built from outDir and getFolderName, and the done and error
 * folders from inDir.
 */
#include "config/HL7Facility.h"

#include "config/EnumText.h"

#include <array>
#include <utility>

namespace Config {

namespace {

using detail::EnumText;

// The texts equal the enumerator names; the order is only the search order.
constexpr std::array<EnumText<AckType>, 4> ackTypeTexts{{
    {AckType::ALWAYS, "ALWAYS"},
    {AckType::ERROR_REJECTED, "ERROR_REJECTED"},
    {AckType::NEVER, "NEVER"},
    {AckType::SUCCESS, "SUCCESS"},
}};

constexpr std::array<EnumText<FacilityType>, 2> facilityTypeTexts{{
    {FacilityType::TCPIP, "TCPIP"},
    {FacilityType::FILE, "FILE"},
}};

constexpr std::array<EnumText<MPPSNotificationType>, 3> mppsNotificationTypeTexts{{
    {MPPSNotificationType::NO, "NO"},
    {MPPSNotificationType::YES, "YES"},
    {MPPSNotificationType::COMPLETED_DISCONTINUED, "COMPLETED_DISCONTINUED"},
}};

}  // namespace

std::string ackTypeToString(AckType type) { return detail::enumText<AckType>(ackTypeTexts, type); }

std::string facilityTypeToString(FacilityType type) {
    return detail::enumText<FacilityType>(facilityTypeTexts, type);
}

std::string mppsNotificationTypeToString(MPPSNotificationType type) {
    return detail::enumText<MPPSNotificationType>(mppsNotificationTypeTexts, type);
}

std::optional<AckType> parseAckType(const std::string& text) {
    return detail::parseEnumText<AckType>(ackTypeTexts, text);
}

std::optional<FacilityType> parseFacilityType(const std::string& text) {
    return detail::parseEnumText<FacilityType>(facilityTypeTexts, text);
}

std::optional<MPPSNotificationType> parseMPPSNotificationType(const std::string& text) {
    return detail::parseEnumText<MPPSNotificationType>(mppsNotificationTypeTexts, text);
}

// The paths are taken by value and moved into the members; the strings are copied.
HL7Facility::HL7Facility(const std::string& name, const std::string& appName, FacilityType type,
                         std::filesystem::path inDir, std::filesystem::path outDir, const std::string& host,
                         std::uint32_t port, AckType acceptAckType, AckType applicationAckType,
                         MPPSNotificationType MPPSNotification)
    : name_(name),
      appName_(appName),
      inDir_(std::move(inDir)),
      outDir_(std::move(outDir)),
      host_(host),
      type_(type),
      port_(port),
      acceptAckType_(acceptAckType),
      applicationAckType_(applicationAckType),
      MPPSNotification_(MPPSNotification) {}

std::string HL7Facility::getFolderName() const {
    // The name becomes one folder below outDir: a '/' or a name of "." or ".."
    // must not lead out of it.
    if (name_.empty() || name_ == "." || name_ == "..") return "_";
    // Only '/' is replaced, e.g. "lab/ward" becomes "lab_ward"; a name like "a..b" has no
    // separator and stays one folder.
    std::string folder = name_;
    for (char& c : folder) {
        if (c == '/') c = '_';
    }
    return folder;
}

std::filesystem::path HL7Facility::getAcceptAckDirectory() const {
    // e.g. outDir "/out" and name "lab/ward" give "/out/lab_ward/accept acknowledgement".
    return outDir_ / getFolderName() / "accept acknowledgement";
}

std::filesystem::path HL7Facility::getApplicationAckDirectory() const {
    return outDir_ / getFolderName() / "application acknowledgement";
}

// The done and error folders lie directly in inDir, not in a folder per facility.
std::filesystem::path HL7Facility::getDoneDirectory() const { return inDir_ / "done"; }

std::filesystem::path HL7Facility::getErrorDirectory() const { return inDir_ / "error"; }

}  // namespace Config
