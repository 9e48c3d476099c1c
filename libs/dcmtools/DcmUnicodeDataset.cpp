/*
 * Copies a plain DcmDataset into a DcmUnicodeDataset, and clones it without losing that type.
 */
#include "dcmtools/DcmUnicodeDataset.h"

DcmUnicodeDataset::DcmUnicodeDataset(const DcmDataset& dataset) : DcmUnicodeAccess<DcmDataset>(dataset) {}

DcmUnicodeDataset::~DcmUnicodeDataset() = default;

DcmObject* DcmUnicodeDataset::clone() const { return new DcmUnicodeDataset(*this); }
