#pragma once

#include "stdext/StringUtils.h"

#include <optional>
#include <span>
#include <string>

// The texts of the configuration's enumerations, shared by their parse and
// to-text functions. Internal to corvane_config.
namespace Config::detail {

template <typename Enum>
struct EnumText {
    Enum value;
    const char* text;
};

// The value whose text equals text in any case (the whole text: surrounding
// blanks do not match); empty when none does.
template <typename Enum>
std::optional<Enum> parseEnumText(std::span<const EnumText<Enum>> table, const std::string& text) {
    for (const EnumText<Enum>& entry : table) {
        if (stdext::compare(text, entry.text, CaseSensitivity::Insensitive) == 0) return entry.value;
    }
    return std::nullopt;
}

// The text of value, or an empty text for a number outside the table.
template <typename Enum>
std::string enumText(std::span<const EnumText<Enum>> table, Enum value) {
    for (const EnumText<Enum>& entry : table) {
        if (entry.value == value) return entry.text;
    }
    return {};
}

}  // namespace Config::detail
