/*
 * Converts the start date type to and from its text through one shared table, and checks that a
 * title holds no control character and no backslash.
 */
#include "config/DicomEntity.h"

#include "config/EnumText.h"

#include "platform/ControlCharacters.h"

#include <array>

namespace Config {

namespace {

// Both conversions read this table, so a new StartDateType value needs its entry here.
constexpr std::array<detail::EnumText<StartDateType>, 1> startDateTypeTexts{{
    {StartDateType::TODAY, "TODAY"},
}};

}  // namespace

bool isAETitleText(std::string_view title) {
    return !platform::hasControlCharacter(title) && title.find('\\') == std::string_view::npos;
}

std::optional<StartDateType> parseStartDateType(const std::string& text) {
    return detail::parseEnumText<StartDateType>(startDateTypeTexts, text);
}

std::string startDateTypeToString(StartDateType type) {
    return detail::enumText<StartDateType>(startDateTypeTexts, type);
}

}  // namespace Config
