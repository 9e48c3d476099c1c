#pragma once

#include <dcmtk/ofstd/ofcond.h>

// The conditions of the DICOM toolkit extensions. They live in DCMTK's dcmdata
// module (OFM_dcmdata, 1) with error status: codes 77 to 83 belong to the
// Unicode item, 85 to the Specific Character Set list.
namespace dcmtools {

inline constexpr unsigned short codeSpecificCharacterSetNotAllowed = 85;

// A further character set cannot join the Specific Character Set (0008,0005)
// of an item (DcmCharacterSetList::add).
extern const OFConditionConst EC_SpecificCharacterSetNotAllowed;

}  // namespace dcmtools
