#pragma once

#include <cstdint>

// The DIMSE statuses that the DICOM services send (PS3.7 Annex C, PS3.4
// C.4.1.1.4 for C-FIND). Every handler and provider names its status here,
// never as a bare number.
namespace DimseStatus {

inline constexpr std::uint16_t Success = 0x0000;
// N-services: an attribute value is out of range or violates its VR.
inline constexpr std::uint16_t InvalidAttributeValue = 0x0106;
// The N-service responses carry it until their provider writes its status.
inline constexpr std::uint16_t ProcessingFailure = 0x0110;
// N-CREATE: the SOP instance is stored already.
inline constexpr std::uint16_t DuplicateSOPInstance = 0x0111;
// N-SET, N-GET: the SOP instance is not stored.
inline constexpr std::uint16_t NoSuchSOPInstance = 0x0112;
// N-GET: the Requested SOP Instance UID is empty or no UID.
inline constexpr std::uint16_t InvalidObjectInstance = 0x0117;
// N-services: a required attribute (or sequence) is missing.
inline constexpr std::uint16_t MissingAttribute = 0x0120;
// N-services: a required attribute has no value (or a sequence no item).
inline constexpr std::uint16_t MissingAttributeValue = 0x0121;
// C-FIND: matches are continuing.
inline constexpr std::uint16_t Pending = 0xFF00;
// C-FIND: matches are continuing, but optional keys were not supported.
inline constexpr std::uint16_t PendingWarning = 0xFF01;
// C-FIND: matching ended on a C-CANCEL-RQ.
inline constexpr std::uint16_t Cancel = 0xFE00;
inline constexpr std::uint16_t OutOfResources = 0xA700;
// C-FIND: the identifier does not match the SOP class (an invalid matching key).
inline constexpr std::uint16_t IdentifierDoesNotMatchSOPClass = 0xA900;
inline constexpr std::uint16_t UnableToProcess = 0xC000;

// A pending status: one whose high byte is 0xFF.
constexpr bool isPending(std::uint16_t status) {
    return (status & 0xFF00) == 0xFF00;
}

}  // namespace DimseStatus
