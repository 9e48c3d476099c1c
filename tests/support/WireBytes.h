#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// Bytes written with their control characters named, for readable fixtures of
// the lower layer protocol: "<SB>" 0x0B, "<EB>" 0x1C, "<CR>" 0x0D, "<LF>" 0x0A;
// every other character stands for itself.
inline std::string wire(std::string_view annotated) {
    struct Name {
        std::string_view text;
        char byte;
    };
    constexpr Name names[] = {{"<SB>", '\x0B'}, {"<EB>", '\x1C'}, {"<CR>", '\x0D'}, {"<LF>", '\x0A'}};
    std::string out;
    for (std::size_t i = 0; i < annotated.size();) {
        bool named = false;
        for (const auto& name : names) {
            if (annotated.substr(i, name.text.size()) == name.text) {
                out += name.byte;
                i += name.text.size();
                named = true;
                break;
            }
        }
        if (!named) out += annotated[i++];
    }
    return out;
}

}  // namespace testing_support
