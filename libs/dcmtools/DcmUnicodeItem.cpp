/*
 * Builds a DcmUnicodeItem from a copied DcmItem or from a tag and length; clone copies it and
 * keeps its type.
 */
#include "dcmtools/DcmUnicodeItem.h"

DcmUnicodeItem::DcmUnicodeItem(const DcmItem& other) : DcmUnicodeAccess<DcmItem>(other) {}

DcmUnicodeItem::DcmUnicodeItem(const DcmTag& tag, Uint32 length) : DcmUnicodeAccess<DcmItem>(tag, length) {}

DcmUnicodeItem::~DcmUnicodeItem() = default;

DcmObject* DcmUnicodeItem::clone() const { return new DcmUnicodeItem(*this); }
