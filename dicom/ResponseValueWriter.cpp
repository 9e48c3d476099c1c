#include "dicom/ResponseValueWriter.h"

#include "dicom/wlProviderDicom.h"

#include "dcmtools/DcmUnicodeValues.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

constexpr char escape = '\x1B';

// Whether every Specific Character Set writes the UTF-8 value as its own
// bytes: printable ASCII but the backslash and the tilde, which JIS X 0201
// (ISO_IR 13) reads as the yen sign and the overline. Most stored values are
// such, and need no conversion at all.
bool writtenAlikeInEveryCharacterSet(const std::string& value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7D && c != 0x5C; });
}

}  // namespace

OFCondition ResponseValueWriter::put(DcmItem& item, const DcmTag& tag, const std::string& value,
                                     unsigned long position) {
    if (writtenAlikeInEveryCharacterSet(value)) {
        // Nothing to convert: the stored bytes are the bytes of the response.
        // An element of the same VR already in its place (a response that is
        // a copy of the mask) takes them, rather than a new element that is
        // searched a place and replaces it.
        DcmElement* element = position < item.card() ? item.getElement(position) : nullptr;
        if (element != nullptr && element->getTag() == tag && element->getTag().getEVR() == tag.getEVR()) {
            return element->putString(value.data(), static_cast<Uint32>(value.size()));
        }
        return item.putAndInsertString(tag, value.data(), static_cast<Uint32>(value.size()), OFTrue);
    }
    std::wstring wide = wlProviderDicom::storedValueToWide(value);
    // A stored ESC (from a plain-text order, an HL7 order read in a code page,
    // a value a modality sent) is no code extension of this response; the
    // codec writes the response's own.
    if (value.find(escape) != std::string::npos) {
        std::erase(wide, static_cast<wchar_t>(escape));
        reportEscape(tag);
    }
    return dcmtools::putAndInsertWString(item, tag, wide.c_str(), true);
}

void ResponseValueWriter::reportEscape(const DcmTag& tag) {
    // Once per attribute and request: the same stored fault in every row of a
    // large match would otherwise flood the log with one line per response.
    if (std::find(escapesReported_.begin(), escapesReported_.end(), tag) != escapesReported_.end()) return;
    escapesReported_.push_back(tag);
    const char* leftOutOf = answer_ == Answer::QueryResponses ? "this query's responses" : "this response";
    stdext::getLog().warning(
        fmt::format("SCP-{}: A stored value of {} {} holds the control character ESC, which is left out of {}",
                    associationId_, DcmTag(tag).getTagName(), tag.toString().c_str(), leftOutOf));
}
