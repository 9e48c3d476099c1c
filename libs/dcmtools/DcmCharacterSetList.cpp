#include "dcmtools/DcmCharacterSetList.h"

#include "dcmtools/DcmConditions.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr char valueDelimiter = '\\';
constexpr const char* isoIr192Term = "ISO_IR 192";

DcmCharacterSetEntry lookUp(bool (*lookup)(const char*, DcmCharacterSetEntry&), const char* term) {
    DcmCharacterSetEntry entry;
    lookup(term, entry);
    return entry;
}

// Stands for an absent or empty (0008,0005).
const DcmCharacterSetEntry& defaultEntry() {
    static const DcmCharacterSetEntry entry = lookUp(&DcmCharacterSetEntry::fromDefinedTerm, "");
    return entry;
}

// "ISO 2022 IR 6", written as an empty first value.
const DcmCharacterSetEntry& isoIr6CodeExtensionEntry() {
    static const DcmCharacterSetEntry entry = lookUp(&DcmCharacterSetEntry::toCodeExtension, "");
    return entry;
}

// Leading and trailing spaces of a code string value are padding.
std::string_view trimSpaces(std::string_view part) {
    size_t first = part.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    size_t last = part.find_last_not_of(' ');
    return part.substr(first, last - first + 1);
}

// The whole (0008,0005) value of item itself; empty when there is none.
std::string specificCharacterSet(const DcmItem* item) {
    if (item == nullptr || item->card() == 0) return {};
    // DCMTK's getters are not const, because reading may normalise the
    // element's stored string; the item's content stays the same.
    auto* readable = const_cast<DcmItem*>(item);
    const char* value = nullptr;
    Uint32 length = 0;
    if (readable->findAndGetString(DCM_SpecificCharacterSet, value, length, OFFalse).bad() ||
        value == nullptr)
        return {};
    return std::string(value, length);
}

}  // namespace

DcmCharacterSetList::DcmCharacterSetList(const DcmItem* item) {
    std::string value = specificCharacterSet(item);
    std::string_view rest = value;
    bool first = true;
    while (!rest.empty()) {
        size_t delimiter = rest.find(valueDelimiter);
        bool last = delimiter == std::string_view::npos;
        std::string part(trimSpaces(rest.substr(0, last ? rest.size() : delimiter)));
        DcmCharacterSetEntry entry;
        if (last) {
            if (!DcmCharacterSetEntry::fromDefinedTerm(part.c_str(), entry)) entry = defaultEntry();
            add(entry, false);
            break;
        }
        if (first && part.empty())
            add(isoIr6CodeExtensionEntry(), false);
        else if (DcmCharacterSetEntry::fromDefinedTerm(part.c_str(), entry))
            add(entry, false);
        first = false;
        // A value that ends with a backslash has no last part.
        rest.remove_prefix(delimiter + 1);
    }
    // No value, or none that DICOM defines before a closing backslash: every
    // user of the list needs a first entry to start from.
    if (entries_.empty()) append(defaultEntry());
}

OFCondition DcmCharacterSetList::add(const DcmCharacterSetEntry& entry, bool replace) {
    if (entries_.empty()) {
        append(entry);
        codeExtensions_ = entry.hasCodeExtensions();
        return EC_Normal;
    }
    if (std::find(entries_.begin(), entries_.end(), entry) != entries_.end()) return EC_Normal;
    if (codeExtensions_ && entry.hasCodeExtensions()) {
        append(entry);
        return EC_Normal;
    }
    bool single = entries_.size() == 1;
    if (isDefault() && !codeExtensions_ && !entry.hasCodeExtensions()) {
        entries_.front() = entry;
        return EC_Normal;
    }
    if (single && !codeExtensions_ && !entry.hasCodeExtensions() && replace) {
        entries_.front() = entry;
        replaced_ = true;
        return EC_Normal;
    }
    if (replace && std::strcmp(entry.getPrimary().getTerm(), isoIr192Term) == 0) {
        clear();
        append(entry);
        replaced_ = true;
        codeExtensions_ = false;
        return EC_Normal;
    }
    DcmCharacterSetEntry counterpart;
    if (single && !entries_.front().hasCodeExtensions() && entry.hasCodeExtensions() &&
        DcmCharacterSetEntry::toCodeExtension(entries_.front().getDefinedTerm(), counterpart)) {
        clear();
        append(counterpart);
        append(entry);
        codeExtensions_ = true;
        return EC_Normal;
    }
    return dcmtools::EC_SpecificCharacterSetNotAllowed;
}

bool DcmCharacterSetList::isDefault() const {
    return entries_.size() == 1 && entries_.front() == defaultEntry();
}

const char* DcmCharacterSetList::toString() {
    if (entries_.empty()) return nullptr;
    text_.clear();
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (i > 0) text_ += valueDelimiter;
        // ISO 2022 IR 6 in the first place of several is written as an empty
        // value (PS3.3 C.12.1.1.2).
        bool implicitFirst = i == 0 && entries_.size() > 1 && entries_[0] == isoIr6CodeExtensionEntry();
        if (!implicitFirst) text_ += entries_[i].getDefinedTerm();
    }
    return text_.c_str();
}

bool DcmCharacterSetList::findCodeElement(const char* escapeSequence, DcmCodeElement& out,
                                          bool& multiByte) const {
    // Code elements used without escape sequence must never match.
    if (escapeSequence == nullptr || *escapeSequence == '\0') return false;
    for (const DcmCharacterSetEntry& entry : entries_) {
        for (const DcmCodeElement& element : {entry.getPrimary(), entry.getSecondary()}) {
            if (std::strcmp(element.getEscapeSequence(), escapeSequence) == 0) {
                out = element;
                multiByte = entry.isMultiByte();
                return true;
            }
        }
    }
    return false;
}

void DcmCharacterSetList::append(const DcmCharacterSetEntry& entry) { entries_.push_back(entry); }

void DcmCharacterSetList::clear() { entries_.clear(); }
