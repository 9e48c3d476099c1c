#include "dcmtools/DcmUnicodeValues.h"

#include "dcmtools/DcmCharacterSetList.h"
#include "dcmtools/DcmConditions.h"
#include "dcmtools/DcmTextCodec.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <stdexcept>
#include <vector>

namespace dcmtools {

namespace {

constexpr const char* utf8Term = "ISO_IR 192";
constexpr const char* cannotUpdateText = "Can not update specific character set";
constexpr const char* noCharacterSetText = "Can not convert from unicode (no specific character set)";

bool isTextVr(DcmEVR vr) {
    switch (vr) {
    case EVR_LO:
    case EVR_LT:
    case EVR_PN:
    case EVR_SH:
    case EVR_ST:
    case EVR_UT:
        return true;
    default:
        return false;
    }
}

// Runs body and turns what it throws into the conditions of this file.
template <class Body>
OFCondition guarded(const OFConditionConst& unknown, Body body) {
    try {
        return body();
    } catch (const std::runtime_error& e) {
        return makeConversionFailed(e.what());
    } catch (const std::exception& e) {
        return makeConversionException(e.what());
    } catch (...) {
        return unknown;
    }
}

bool holdsSpecificCharacterSet(DcmItem& item) { return item.tagExists(DCM_SpecificCharacterSet, OFFalse); }

// The character set in force for item: sequence items without a
// (0008,0005) of their own take that of the item around their sequence.
DcmCharacterSetList characterSetOf(DcmItem& item) {
    for (DcmItem* holder = &item; holder != nullptr; holder = holder->getParentItem()) {
        if (holdsSpecificCharacterSet(*holder)) return DcmCharacterSetList(holder);
    }
    return DcmCharacterSetList(&item);
}

std::string textOf(DcmCharacterSetList& list) {
    const char* text = list.toString();
    return text != nullptr ? text : "";
}

const DcmCharacterSetEntry& utf8Entry() {
    static const DcmCharacterSetEntry entry = [] {
        DcmCharacterSetEntry found;
        DcmCharacterSetEntry::fromDefinedTerm(utf8Term, found);
        return found;
    }();
    return entry;
}

std::string narrow(const std::wstring& text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (wchar_t c : text) {
        // Only U+0000 to U+00FF have a byte of their own; anything else would
        // silently turn into another character.
        if (c < 0 || c > 0xFF) throw DcmUnicodeException(noCharacterSetText);
        bytes.push_back(static_cast<char>(c));
    }
    return bytes;
}

std::wstring widen(const std::string& bytes) {
    std::wstring text;
    text.reserve(bytes.size());
    for (char b : bytes) text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(b)));
    return text;
}

std::string encode(DcmEVR vr, const std::wstring& text, DcmCharacterSetList& list, bool& switchedToUtf8) {
    return vr == EVR_PN ? encodePersonName(text, list, switchedToUtf8) : encodeValue(text, vr, list, switchedToUtf8);
}

// A text value of an item, decoded, on its way to another character set.
struct TextValue {
    DcmElement* element;
    DcmEVR vr;
    std::wstring text;
};

// Decodes the non-empty text values of item and of its sequence items that
// take item's character set; sequence items with a (0008,0005) of their own
// keep theirs and are left out.
void collectTextValues(DcmItem& item, const DcmCharacterSetList& list, std::vector<TextValue>& values) {
    for (unsigned long i = 0; i < item.card(); ++i) {
        DcmElement* element = item.getElement(i);
        DcmEVR vr = element->ident();
        if (vr == EVR_SQ) {
            auto* sequence = static_cast<DcmSequenceOfItems*>(element);
            for (unsigned long j = 0; j < sequence->card(); ++j) {
                DcmItem* sub = sequence->getItem(j);
                if (sub != nullptr && !holdsSpecificCharacterSet(*sub)) collectTextValues(*sub, list, values);
            }
            continue;
        }
        if (!isTextVr(vr)) continue;
        char* bytes = nullptr;
        Uint32 length = 0;
        if (element->getString(bytes, length).bad() || bytes == nullptr || length == 0) continue;
        values.push_back({element, vr, decodeValue(std::string(bytes, length), vr, list)});
    }
}

std::vector<std::string> encodeAll(const std::vector<TextValue>& values, DcmCharacterSetList& list,
                                   bool& switchedToUtf8) {
    std::vector<std::string> encoded;
    encoded.reserve(values.size());
    for (const TextValue& value : values)
        encoded.push_back(encode(value.vr, value.text, list, switchedToUtf8));
    return encoded;
}

// Converts the text values of item (see collectTextValues) from item's
// character set to list. Two phases, so that no value is ever decoded with a
// character set it was not written in: all values are decoded first, then
// all encoded; when one of them needs UTF-8, all are encoded again in UTF-8.
// Nothing is written back unless every value converted. On success list is
// the character set the values are now in (possibly extended); (0008,0005)
// is the caller's to write.
OFCondition convertAllValues(DcmItem& item, DcmCharacterSetList& list) {
    return guarded(EC_UnknownExceptionToUnicode, [&]() -> OFCondition {
        std::vector<TextValue> values;
        collectTextValues(item, characterSetOf(item), values);
        DcmCharacterSetList working = list;
        bool switchedToUtf8 = false;
        std::vector<std::string> encoded = encodeAll(values, working, switchedToUtf8);
        if (switchedToUtf8) encoded = encodeAll(values, working, switchedToUtf8);
        for (size_t i = 0; i < values.size(); ++i) {
            const std::string& bytes = encoded[i];
            OFCondition put = values[i].element->putString(bytes.data(), static_cast<Uint32>(bytes.size()));
            if (put.bad()) return put;
        }
        list = working;
        return EC_Normal;
    });
}

// The bytes of text for an element of VR vr in item. A text value may extend
// or switch item's character set; (0008,0005) and the other values are
// updated before the bytes are returned.
std::string encodeForItem(DcmItem& item, DcmEVR vr, const std::wstring& text) {
    if (!isTextVr(vr)) return narrow(text);
    DcmCharacterSetList list = characterSetOf(item);
    std::string before = textOf(list);
    bool switchedToUtf8 = false;
    std::string bytes = encode(vr, text, list, switchedToUtf8);
    if (switchedToUtf8) {
        if (setSpecificCharacterSet(item, utf8Entry()).bad()) throw DcmUnicodeException(cannotUpdateText);
    } else if (textOf(list) != before) {
        if (item.putAndInsertString(DCM_SpecificCharacterSet, list.toString(), OFTrue).bad())
            throw DcmUnicodeException(cannotUpdateText);
    }
    return bytes;
}

// The decoded value of tagKey; empty for an empty element.
OFCondition readValue(DcmItem& item, const DcmTagKey& tagKey, bool searchIntoSub, std::wstring& text) {
    DcmElement* element = nullptr;
    OFCondition found = item.findAndGetElement(tagKey, element, searchIntoSub);
    if (found.bad()) return found;
    char* bytes = nullptr;
    Uint32 length = 0;
    OFCondition read = element->getString(bytes, length);
    if (read.bad() || bytes == nullptr || length == 0) return read;
    return guarded(EC_UnknownExceptionToUnicode, [&]() -> OFCondition {
        std::string raw(bytes, length);
        if (!isTextVr(element->ident())) {
            text = widen(raw);
        } else {
            DcmItem* holder = element->getParentItem();
            text = decodeValue(raw, element->ident(), characterSetOf(holder != nullptr ? *holder : item));
        }
        return EC_Normal;
    });
}

}  // namespace

OFCondition putAndInsertWString(DcmItem& item, const DcmTag& tag, const wchar_t* value, bool replaceOld) {
    if (value == nullptr || *value == L'\0') return item.putAndInsertString(tag, "", replaceOld);
    // Checked first: a refused put must not have changed (0008,0005) or
    // converted the other values.
    if (!replaceOld && item.tagExists(tag, OFFalse)) return EC_DoubledTag;
    return guarded(EC_UnknownExceptionFromUnicode, [&]() -> OFCondition {
        std::string bytes = encodeForItem(item, tag.getEVR(), value);
        return item.putAndInsertString(tag, bytes.data(), static_cast<Uint32>(bytes.size()), replaceOld);
    });
}

OFCondition findAndGetWString(DcmItem& item, const DcmTagKey& tagKey, std::wstring& value,
                              bool searchIntoSub) {
    std::wstring text;
    OFCondition result = readValue(item, tagKey, searchIntoSub, text);
    if (result.good()) value = std::move(text);
    return result;
}

OFCondition findAndGetWString(DcmItem& item, const DcmTagKey& tagKey, wchar_t*& value, size_t* length,
                              bool searchIntoSub) {
    std::wstring text;
    OFCondition result = readValue(item, tagKey, searchIntoSub, text);
    if (result.bad() || text.empty()) return result;
    size_t needed = text.size() + 1;
    size_t capacity = needed;
    if (value != nullptr) {
        capacity = length != nullptr ? *length : std::wcslen(value);
        if (capacity < needed) return EC_BufferTooSmall;
    } else {
        value = static_cast<wchar_t*>(std::malloc(needed * sizeof(wchar_t)));
        if (value == nullptr) return makeCopyFailed(ENOMEM);
    }
    std::wmemcpy(value, text.c_str(), needed);
    if (length != nullptr) *length = capacity;
    return EC_Normal;
}

OFCondition setSpecificCharacterSet(DcmItem& item, const DcmCharacterSetEntry& entry) {
    DcmCharacterSetList list = characterSetOf(item);
    OFCondition added = list.add(entry, true);
    if (added.bad()) return added;
    if (list.isDefault()) return EC_Normal;
    if (list.isReplaced()) {
        OFCondition converted = convertAllValues(item, list);
        if (converted.bad()) return converted;
    }
    if (item.putAndInsertString(DCM_SpecificCharacterSet, list.toString(), OFTrue).bad())
        return EC_CannotUpdateSpecificCharacterSet;
    return EC_Normal;
}

OFCondition setSpecificCharacterSet(DcmItem& item, const DcmCharacterSetList& characterSets) {
    DcmCharacterSetList current = characterSetOf(item);
    DcmCharacterSetList list = characterSets;
    if (list.getEntries() != current.getEntries()) {
        OFCondition converted = convertAllValues(item, list);
        if (converted.bad()) return converted;
    }
    if (list.isDefault() && current.isDefault()) return EC_Normal;
    if (item.putAndInsertString(DCM_SpecificCharacterSet, list.toString(), OFTrue).bad())
        return EC_CannotUpdateSpecificCharacterSet;
    return EC_Normal;
}

}  // namespace dcmtools
