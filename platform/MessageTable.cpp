/*
 * Parses a message-table resource of text lines (language, hex message id, text) into a map once,
 * looks patterns up by message and language, and fills numbered inserts into them.
 * formatMessageFromTable ties these steps together: findMessage picks the pattern,
 * insertMessageArguments expands %n, and a missing pattern sets ErrorMrMidNotFound as the thread's
 * last error. The map is built on first use and only read afterwards.
 */
#include "platform/MessageTable.h"

#include "platform/LastError.h"
#include "platform/Resource.h"

#include <cstdlib>
#include <map>
#include <utility>

namespace platform {
namespace {

using MessageKey = std::pair<std::uint32_t, std::uint32_t>;  // message id, language id

std::string unescape(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            result += text[i];
            continue;
        }
        switch (text[++i]) {
            case 'r':
                result += '\r';
                break;
            case 'n':
                result += '\n';
                break;
            case '\\':
                result += '\\';
                break;
            default:
                result += '\\';
                result += text[i];
                break;
        }
    }
    return result;
}

// A line needs two blanks: the decimal language before the first, the hex id between them, and the
// text after the second, blanks included, e.g. "9 1F4 Disk %1 full." gives key {500, 9}. Lines
// starting with # and lines with fewer than two blanks are skipped; a repeated key keeps the later
// line; a field strtoul cannot read becomes 0.
std::map<MessageKey, std::string> parseTable(std::string_view table) {
    std::map<MessageKey, std::string> messages;
    while (!table.empty()) {
        std::size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        // Accepts CRLF line ends by dropping the \r before the blank and comment checks.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t firstBlank = line.find(' ');
        const std::size_t secondBlank =
            firstBlank == std::string_view::npos ? firstBlank : line.find(' ', firstBlank + 1);
        if (secondBlank == std::string_view::npos) continue;
        const std::string language(line.substr(0, firstBlank));
        const std::string id(line.substr(firstBlank + 1, secondBlank - firstBlank - 1));
        const auto languageId = static_cast<std::uint32_t>(std::strtoul(language.c_str(), nullptr, 10));
        const auto messageId = static_cast<std::uint32_t>(std::strtoul(id.c_str(), nullptr, 16));
        messages[{messageId, languageId}] = unescape(line.substr(secondBlank + 1));
    }
    return messages;
}

// A function-local static is initialised once, and that initialisation is thread-safe, so
// concurrent first calls parse the resource only once.
const std::map<MessageKey, std::string>& table() {
    // The resources are registered before main and never change.
    static const std::map<MessageKey, std::string> messages =
        parseTable(findResource(ResourceTypeMessageTable, MessageTableResourceId));
    return messages;
}

// A specific language must match exactly. LanguageNeutral tries LanguageEnglishUs first, then the
// lowest language id stored for that message, since the map orders keys as (message, language)
// pairs.
const std::string* findMessage(std::uint32_t messageId, std::uint32_t languageId) {
    const auto& messages = table();
    if (languageId != LanguageNeutral) {
        auto it = messages.find({messageId, languageId});
        return it == messages.end() ? nullptr : &it->second;
    }
    if (auto it = messages.find({messageId, LanguageEnglishUs}); it != messages.end()) return &it->second;
    auto it = messages.lower_bound({messageId, 0});
    return it != messages.end() && it->first.first == messageId ? &it->second : nullptr;
}

}  // namespace

bool formatMessageFromTable(std::uint32_t messageId, std::uint32_t languageId, const std::vector<std::string>& inserts,
                            std::string& text) {
    // Cleared first, so text is empty on failure.
    text.clear();
    const std::string* pattern = findMessage(messageId, languageId);
    if (pattern == nullptr) {
        setLastError(win32::ErrorMrMidNotFound);
        return false;
    }
    text = insertMessageArguments(*pattern, inserts);
    return true;
}

// %% gives %, a % not followed by 1-9 is kept, and %N or %NN reads at most two digits. A number
// above inserts.size() is copied literally, e.g. "%12" with one insert stays "%12". Since the
// first digit is at least 1, inserts[number - 1] is never read below index 0.
std::string insertMessageArguments(std::string_view pattern, const std::vector<std::string>& inserts) {
    std::string result;
    result.reserve(pattern.size());
    // Whether the text so far ends with an insertion string's own full stop:
    // the texts close their sentence after it ("Error: %1."), and a reason
    // that is a sentence already must not end twice.
    bool insertEndsSentence = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // exchange clears the flag on every character, so only the character right after an insert
        // can be dropped, e.g. "Error: %1." with insert "Disk full." gives "Error: Disk full."
        const bool afterInsertStop = std::exchange(insertEndsSentence, false);
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            if (!(afterInsertStop && pattern[i] == '.')) result += pattern[i];
            continue;
        }
        const char next = pattern[i + 1];
        if (next == '%') {
            result += '%';
            ++i;
            continue;
        }
        // The % is kept, and the character after it is copied on the next pass.
        if (next < '1' || next > '9') {
            result += '%';
            continue;
        }
        std::size_t number = static_cast<std::size_t>(next - '0');
        std::size_t length = 2;
        if (i + 2 < pattern.size() && pattern[i + 2] >= '0' && pattern[i + 2] <= '9') {
            number = number * 10 + static_cast<std::size_t>(pattern[i + 2] - '0');
            length = 3;
        }
        if (number <= inserts.size()) {
            const std::string& insert = inserts[number - 1];
            result += insert;
            insertEndsSentence = !insert.empty() && insert.back() == '.';
        } else {
            result.append(pattern.substr(i, length));
        }
        // Skips the rest of %N or %NN; the loop's ++i steps past the last digit.
        i += length - 1;
    }
    return result;
}

}  // namespace platform
