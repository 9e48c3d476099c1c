#pragma once

#include "dcmtools/DcmUnicodeAccess.h"

#include <dcmtk/dcmdata/dcdatset.h>

// A top-level DICOM dataset whose text values are read and written as wide
// text in its Specific Character Set (putAndInsertWString,
// findAndGetWString, setSpecificCharacterSet; DcmUnicodeValues.h).
// Everything else is DCMTK's DcmDataset: reading and writing with
// transfer-syntax handling, the original transfer syntax, printing,
// loadFile and saveFile, copyFrom (a plain DcmItem is refused with
// EC_IllegalCall).
//
// The DICOM services make one from a received request to read it, and fill
// their responses with putAndInsertWString; what they hand to DCMTK's DIMSE
// functions is a DcmDataset, which this is. Sequence items inside it are
// plain DcmItems unless the caller inserted DcmUnicodeItems: use the free
// functions of DcmUnicodeValues.h on them.
//
// Used by one thread at a time.
class DcmUnicodeDataset : public DcmUnicodeAccess<DcmDataset> {
public:
    // An empty dataset, original transfer syntax EXS_Unknown.
    DcmUnicodeDataset() = default;
    // A deep copy of dataset, original transfer syntax included.
    explicit DcmUnicodeDataset(const DcmDataset& dataset);
    DcmUnicodeDataset(const DcmUnicodeDataset& other) = default;
    DcmUnicodeDataset& operator=(const DcmUnicodeDataset& other) = default;
    ~DcmUnicodeDataset() override;

    // A new DcmUnicodeDataset copied from this one; the caller owns it.
    DcmObject* clone() const override;
};
