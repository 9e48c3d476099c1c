#pragma once

#include "dcmtools/DcmUnicodeValues.h"

// The Unicode operations of DcmUnicodeValues.h as member functions of a
// DCMTK item class (DcmItem or DcmDataset); see there for what they do. The
// base of DcmUnicodeItem and DcmUnicodeDataset. Used by one thread at a
// time, as any DCMTK item.
template <class Item>
class DcmUnicodeAccess : public Item {
public:
    OFCondition putAndInsertWString(const DcmTag& tag, const wchar_t* value, bool replaceOld = true) {
        return dcmtools::putAndInsertWString(*this, tag, value, replaceOld);
    }

    OFCondition findAndGetWString(const DcmTagKey& tagKey, std::wstring& value, bool searchIntoSub = false) {
        return dcmtools::findAndGetWString(*this, tagKey, value, searchIntoSub);
    }

    // value: the caller's buffer, or null to receive one allocated with
    // malloc that the caller releases with free().
    OFCondition findAndGetWString(const DcmTagKey& tagKey, wchar_t*& value, size_t* length,
                                  bool searchIntoSub = false) {
        return dcmtools::findAndGetWString(*this, tagKey, value, length, searchIntoSub);
    }

    OFCondition setSpecificCharacterSet(const DcmCharacterSetEntry& entry) {
        return dcmtools::setSpecificCharacterSet(*this, entry);
    }

protected:
    DcmUnicodeAccess() = default;
    explicit DcmUnicodeAccess(const Item& other) : Item(other) {}
    using Item::Item;
};
