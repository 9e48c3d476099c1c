/*
 * Converts text between a code page, wide strings and UTF-8. The two wide conversions call the
 * platform layer and, when it gives no result, log an error with the last error's text and return
 * an empty string; the UTF-8 conversions log at debug level and pass through the wide form.
 */
#include "stdext/CodePageConversion.h"

#include "platform/CodePage.h"
#include "stdext/Logging/Log.h"
#include "stdext/StringUtils.h"
#include "stdext/SystemServices.h"
#include "stdext/Utf8.h"

#include <fmt/format.h>

std::wstring codePageToWide(unsigned codePage, const std::string& text) {
    auto wide = platform::multiByteToWide(codePage, text);
    if (!wide) {
        // The input may be a whole order with patient data: log only its start.
        stdext::getLog().error(fmt::format("Cannot convert string {} from encoding {}: {}",
                                           stdext::excerpt(text), codePage, getLastErrorText()));
        // An empty result also stands for an empty input, so the caller cannot tell a failure from
        // the return value alone.
        return {};
    }
    return std::move(*wide);
}

std::string wideToCodePage(unsigned codePage, const std::wstring& text) {
    auto bytes = platform::wideToMultiByte(codePage, text);
    if (!bytes) {
        stdext::getLog().error(fmt::format("Cannot convert wide string to encoding {}: {}",
                                           codePage, getLastErrorText()));
        return {};
    }
    return std::move(*bytes);
}

std::string codePageToUtf8(unsigned codePage, const std::string& text) {
    stdext::getLog().debug(fmt::format("Convert from code page {} to UTF-8", codePage));
    // A failed first step gives an empty wide string, which becomes an empty UTF-8 string.
    return stdext::wideToUtf8(codePageToWide(codePage, text));
}

std::string utf8ToCodePage(unsigned codePage, const std::string& text) {
    stdext::getLog().debug(fmt::format("Convert from UTF-8 to code page {}", codePage));
    return wideToCodePage(codePage, stdext::utf8ToWide(text));
}
