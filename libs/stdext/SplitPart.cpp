/*
 * Both functions find part index by skipping index minus one delimiters from the start, then read
 * that part or extend the text there.
 */
#include "stdext/SplitPart.h"

#include <cstddef>

std::string splitPart(std::string text, unsigned index, char delimiter) {
    if (index == 0) return {};
    std::size_t begin = 0;
    // Each pass moves begin past one delimiter: for "a^b^c" and index 3, begin goes 0, 2, 4.
    for (unsigned part = 1; part < index; ++part) {
        const std::size_t next = text.find(delimiter, begin);
        if (next == std::string::npos) return {};
        begin = next + 1;
    }
    const std::size_t end = text.find(delimiter, begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string appendToSplitPart(std::string text, std::string value, int index, char delimiter) {
    if (index < 1) return text;
    std::size_t begin = 0;
    for (int part = 1; part < index; ++part) {
        const std::size_t next = text.find(delimiter, begin);
        if (next == std::string::npos) {
            // The text has only `part` parts: add the missing ones.
            text.append(static_cast<std::size_t>(index - part), delimiter);
            return text + value;
        }
        begin = next + 1;
    }
    const std::size_t end = text.find(delimiter, begin);
    // Inserting before the part's own delimiter appends value to that part: "a^b" with index 1
    // inserts at 1.
    text.insert(end == std::string::npos ? text.size() : end, value);
    return text;
}
