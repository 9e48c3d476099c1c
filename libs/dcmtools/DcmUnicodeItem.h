#pragma once

#include "dcmtools/DcmUnicodeAccess.h"

#include <dcmtk/dcmdata/dcitem.h>

// A DICOM item whose text values are read and written as wide text in its
// Specific Character Set (putAndInsertWString, findAndGetWString,
// setSpecificCharacterSet; DcmUnicodeValues.h). Everything else is DCMTK's
// DcmItem: a DcmUnicodeItem goes wherever a DcmItem does, for instance as a
// new sequence item (DcmItem::insertSequenceItem takes ownership).
//
// A sequence item that DCMTK created itself is a plain DcmItem; call the
// free functions of DcmUnicodeValues.h on it rather than casting it to this
// class.
//
// Used by one thread at a time.
class DcmUnicodeItem : public DcmUnicodeAccess<DcmItem> {
public:
    // An empty item with the item tag (FFFE,E000), as DcmItem's.
    DcmUnicodeItem() = default;
    // A deep copy of the elements of other.
    explicit DcmUnicodeItem(const DcmItem& other);
    DcmUnicodeItem(const DcmTag& tag, Uint32 length = 0);
    DcmUnicodeItem(const DcmUnicodeItem& other) = default;
    DcmUnicodeItem& operator=(const DcmUnicodeItem& other) = default;
    ~DcmUnicodeItem() override;

    // A new DcmUnicodeItem copied from this one; the caller owns it.
    DcmObject* clone() const override;
};
