#pragma once

#include <cstdint>

// The DIMSE statuses that the DICOM services set themselves (PS3.7 Annex C);
// the providers decide the others. Every handler names its status here.
namespace DimseStatus {

inline constexpr std::uint16_t Success = 0x0000;

}  // namespace DimseStatus
