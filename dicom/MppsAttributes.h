#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <array>

// Attributes of a Modality Performed Procedure Step that the MPPS providers
// (N-CREATE and N-SET, N-GET) name alike.
namespace MppsAttributes {

// Attributes the dictionary of this DCMTK names as retired.
inline const DcmTagKey TotalTimeOfFluoroscopy(0x0040, 0x0300);
inline const DcmTagKey TotalNumberOfExposures(0x0040, 0x0301);
inline const DcmTagKey ExposureDoseSequence(0x0040, 0x030E);

// The radiation dose attributes, at the top level of the dataset (one row of
// radiation_dose).
inline const std::array<DcmTagKey, 9> RadiationDose = {
    TotalTimeOfFluoroscopy,
    TotalNumberOfExposures,
    DCM_DistanceSourceToDetector,
    DCM_DistanceSourceToEntrance,
    DCM_EntranceDose,
    DCM_EntranceDoseInmGy,
    DCM_ExposedArea,
    DCM_ImageAndFluoroscopyAreaDoseProduct,
    DCM_CommentsOnRadiationDose,
};

}  // namespace MppsAttributes
