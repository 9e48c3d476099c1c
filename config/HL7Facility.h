#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace Config {

// When an acknowledgement of a kind is sent.
enum class AckType {
    ALWAYS = 0,          // "ALWAYS"
    ERROR_REJECTED = 1,  // "ERROR_REJECTED": only when the message is rejected or fails
    NEVER = 2,           // "NEVER"
    SUCCESS = 3,         // "SUCCESS": only when the message succeeds
};

// How messages are exchanged with a facility.
enum class FacilityType {
    TCPIP = 0,  // "TCPIP": received on the HL7 port, sent over TCP to host and port
    FILE = 1,   // "FILE": read from files in inDir, answers written below outDir
};

// Whether MPPS changes are reported to the facility as order status messages.
enum class MPPSNotificationType {
    NO = 0,                      // "NO"
    YES = 1,                     // "YES": every change
    COMPLETED_DISCONTINUED = 2,  // "COMPLETED_DISCONTINUED": only a completed or discontinued step
};

// The text of a value, or an empty text for a number outside the enumeration.
std::string ackTypeToString(AckType type);
std::string facilityTypeToString(FacilityType type);
std::string mppsNotificationTypeToString(MPPSNotificationType type);

// The value whose text equals the whole text in any case; empty for any other
// text (also an empty one or one with surrounding blanks).
std::optional<AckType> parseAckType(const std::string& text);
std::optional<FacilityType> parseFacilityType(const std::string& text);
std::optional<MPPSNotificationType> parseMPPSNotificationType(const std::string& text);

// One HL7 partner. Immutable after construction: any thread may call every
// operation without a lock.
class HL7Facility {
public:
    HL7Facility(const std::string& name, const std::string& appName, FacilityType type,
                std::filesystem::path inDir, std::filesystem::path outDir, const std::string& host,
                std::uint32_t port, AckType acceptAckType, AckType applicationAckType,
                MPPSNotificationType MPPSNotification);
    virtual ~HL7Facility() = default;

    const std::string& getName() const { return name_; }
    const std::string& getAppName() const { return appName_; }
    const std::string& getHost() const { return host_; }
    // Reading folder: HL7 message files from the partner arrive here.
    const std::filesystem::path& getInDir() const { return inDir_; }
    // Writing folder: files for the partner are written below it.
    const std::filesystem::path& getOutDir() const { return outDir_; }
    FacilityType getType() const { return type_; }
    std::uint32_t getPort() const { return port_; }
    AckType getAcceptAckType() const { return acceptAckType_; }
    AckType getApplicationAckType() const { return applicationAckType_; }
    MPPSNotificationType getMPPSNotification() const { return MPPSNotification_; }

    // The facility's folder below outDir: its name, with '/' made '_' and an
    // empty, "." or ".." name made "_", so the folder never lies outside outDir.
    std::string getFolderName() const;
    // outDir/<name>/accept acknowledgement: acknowledgement files of a FILE facility.
    std::filesystem::path getAcceptAckDirectory() const;
    // outDir/<name>/application acknowledgement: outgoing messages of a FILE facility.
    std::filesystem::path getApplicationAckDirectory() const;
    // inDir/done and inDir/error: processed message files.
    std::filesystem::path getDoneDirectory() const;
    std::filesystem::path getErrorDirectory() const;

private:
    std::string name_;
    std::string appName_;
    std::filesystem::path inDir_;
    std::filesystem::path outDir_;
    std::string host_;
    FacilityType type_;
    std::uint32_t port_;
    AckType acceptAckType_;
    AckType applicationAckType_;
    MPPSNotificationType MPPSNotification_;
};

}  // namespace Config
