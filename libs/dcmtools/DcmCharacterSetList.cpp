#include "dcmtools/DcmCharacterSetList.h"

#include "dcmtools/DcmConditions.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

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

// The values of a (0008,0005) text, each without its padding; none for an
// empty text. A text that ends with a backslash ends with an empty value.
std::vector<std::string> valuesOf(std::string_view text) {
    std::vector<std::string> values;
    if (text.empty()) return values;
    while (true) {
        size_t delimiter = text.find(valueDelimiter);
        values.emplace_back(trimSpaces(text.substr(0, delimiter)));
        if (delimiter == std::string_view::npos) break;
        text.remove_prefix(delimiter + 1);
    }
    return values;
}

}  // namespace

DcmCharacterSetList::DcmCharacterSetList(const DcmItem* item) {
    std::vector<std::string> values = valuesOf(specificCharacterSet(item));
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string& value = values[i];
        DcmCharacterSetEntry entry;
        if (i + 1 == values.size()) {
            // Also the empty value after a closing backslash: the default
            // entry then joins only an empty list.
            if (!DcmCharacterSetEntry::fromDefinedTerm(value.c_str(), entry)) entry = defaultEntry();
            add(entry, false);
        } else if (i == 0 && value.empty()) {
            add(isoIr6CodeExtensionEntry(), false);
        } else if (DcmCharacterSetEntry::fromDefinedTerm(value.c_str(), entry)) {
            add(entry, false);
        }
    }
    // No value, or none that DICOM defines before a closing backslash: every
    // user of the list needs a first entry to start from.
    if (entries_.empty()) append(defaultEntry());
}

bool DcmCharacterSetList::fromValue(std::string_view value, DcmCharacterSetList& out) {
    std::vector<std::string> values = valuesOf(value);
    // An empty value names the default entry, as an empty defined term does.
    if (values.empty()) values.emplace_back();
    DcmCharacterSetList list(nullptr);
    list.clear();
    const bool several = values.size() > 1;
    for (size_t i = 0; i < values.size(); ++i) {
        DcmCharacterSetEntry entry;
        if (several && i == 0 && values[i].empty()) {
            entry = isoIr6CodeExtensionEntry();
        } else if ((several && values[i].empty()) || !DcmCharacterSetEntry::fromDefinedTerm(values[i].c_str(), entry)) {
            return false;
        }
        if (list.add(entry, false).bad()) return false;
    }
    out = list;
    return true;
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
        // The ISO 2022 form of the list's own set is the entry itself.
        if (counterpart != entry) append(entry);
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
