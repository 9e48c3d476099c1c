#pragma once

#include "support/MllpClient.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace queue_test {

using testing_support::MllpClient;

// Sends each text with Debian's python3-hl7 client (mllp_send, an independent
// MLLP implementation) to 127.0.0.1:port on one connection and returns what
// it printed: each answer block followed by a line feed. Empty with a
// failure when the tool fails.
inline std::string mllpSend(int port, const std::vector<std::string>& texts, const std::string& folder) {
    const std::string file = folder + "/messages.hl7";
    {
        std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(file.c_str(), "wb"), std::fclose);
        // mllp_send splits the file at 0x1C and strips 0x0B and CR around each message.
        for (const std::string& text : texts) {
            std::fwrite(text.data(), 1, text.size(), out.get());
            std::fputc('\x1c', out.get());
        }
    }
    const std::string command =
        "/usr/bin/python3 /usr/bin/mllp_send -p " + std::to_string(port) + " -f " + file + " 127.0.0.1 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
        ADD_FAILURE() << "cannot run mllp_send";
        return {};
    }
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe.release());
    EXPECT_EQ(status, 0) << output;
    return output;
}

}  // namespace queue_test
