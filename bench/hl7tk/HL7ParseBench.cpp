// How much memory and time HL7Message::parse takes for hostile texts: long
// runs of each separator, a million segments, a block of nothing but '|'.
//
// For each input it prints the parse result, the time per input byte at a
// quarter of the size and at the full size (equal figures: linear time), the
// heap taken at the peak of the parse and of handling the message as the
// server does (header fields, the text for the log), per input byte, against
// the bound of 64, and what is left on the heap once the message is gone.
//
// Anchor, measured in the same run: parsing a realistic text of the same size
// (order and result segments with components and repetitions). The ratio is
// the hostile input's time per byte over the anchor's.
//
// Times are the best of three rounds, with the heap kept between rounds: on a
// virtual machine the first touch of fresh pages can cost more than the
// parsing itself, and how much memory is touched is what the heap columns
// show.

#include "hl7tk/HL7Message.h"

#include "support/HeapCounter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// --- Inputs -------------------------------------------------------------------

const std::string header = "MSH|^~\\&|HIS|HOSP|CORVANE|RAD|20240105120000||ORM^O01|C1|P|2.3.1\r";

struct Input {
    const char* name;
    std::function<std::string(std::size_t size)> make;  // a text of about size bytes
};

std::string run(char c, std::size_t size) {
    return std::string(size, c);
}

std::string segments(std::size_t size) {
    std::string text = header;
    text.reserve(size + 8);
    while (text.size() < size) text += "ZZZ|\r";
    return text;
}

// The anchor: what hospital systems send, many times over.
std::string realistic(std::size_t size) {
    std::string text = header;
    text += "PID|1||P12345^^^HOSP^PI~X99^^^OTHER^MR||Doe^John^^^Dr.||19700101|M|||Main Street 1^^Springfield^^12345\r";
    text += "PV1|1|I|WARD1^101^1\rORC|NW|ORD1001|||SC\r";
    text.reserve(size + 256);
    for (int i = 1; text.size() < size; ++i) {
        text += "OBX|" + std::to_string(i) +
                "|TX|CT-HEAD^CT head without contrast^L||No acute intracranial findings. Ventricles normal in size "
                "and configuration.~Follow-up in 6 months&advised||||||F|||20240105130000\r";
    }
    return text;
}

const std::vector<Input> inputs = {
    {"10 MB of '|' in a segment", [](std::size_t n) { return header + "PID|" + run('|', n) + "\r"; }},
    {"10 MB of '~' in a segment", [](std::size_t n) { return header + "PID|" + run('~', n) + "\r"; }},
    {"10 MB of '^' in a segment", [](std::size_t n) { return header + "PID|" + run('^', n) + "\r"; }},
    {"10 MB of '&' in a segment", [](std::size_t n) { return header + "PID|" + run('&', n) + "\r"; }},
    {"10 MB of '|' in the MSH", [](std::size_t n) { return "MSH|^~\\&|" + run('|', n) + "\rPID|1\r"; }},
    {"10 MB of '~' in MSH-10", [](std::size_t n) { return "MSH|^~\\&|||||||ORM^O01|" + run('~', n) + "\rPID|1\r"; }},
    {"10 MB of line ends", [](std::size_t n) { return header + run('\r', n / 2) + run('\n', n / 2) + "PID|1\r"; }},
    {"one million segments", [](std::size_t n) { return segments(n / 2); }},
    {"4 MiB of '|' alone", [](std::size_t n) { return run('|', n / 10'000'000.0 * (4 << 20)); }},
};

constexpr std::size_t fullSize = 10'000'000;
constexpr int rounds = 3;

struct Measure {
    OFCondition result;
    double nsPerByte = 0;
    double parsePeakPerByte = 0;     // heap at the peak of the parse, per input byte
    double handlingPeakPerByte = 0;  // with the header read and the text made for the log
    long long leftBytes = 0;         // heap not given back once the message is gone
};

Measure measure(const std::string& text) {
    Measure m;
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const long long before = testing_support::heap::inUse();
        testing_support::heap::resetPeak();
        {
            HL7Message message;
            const auto start = std::chrono::steady_clock::now();
            m.result = message.parse(text);
            const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
            best = std::min(best, took.count());
            m.parsePeakPerByte = static_cast<double>(testing_support::heap::peak() - before) / static_cast<double>(text.size());
            // What the server and the receiver do with a message: its header
            // fields, and its text for the debug log.
            volatile std::size_t sink = message.getControlID().size() + message.getMessageType().size() +
                                        message.getSender().size() + message.getReceiver().size();
            sink = sink + message.toString().size();
            m.handlingPeakPerByte = static_cast<double>(testing_support::heap::peak() - before) / static_cast<double>(text.size());
        }
        m.leftBytes = testing_support::heap::inUse() - before;
    }
    m.nsPerByte = best / static_cast<double>(text.size());
    return m;
}

std::string resultText(const OFCondition& result) {
    return result.good() ? "parsed" : result.text();
}

}  // namespace

int main() {
    // Freed memory stays with the process, so that later rounds reuse it.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    const std::string anchorText = realistic(fullSize);
    const Measure anchor = measure(anchorText);
    std::printf(
        "anchor: realistic text of %zu bytes: %s, %.2f ns/byte, parse peak %.1f bytes/byte, handling peak "
        "%.1f bytes/byte\n\n",
        anchorText.size(), resultText(anchor.result).c_str(), anchor.nsPerByte, anchor.parsePeakPerByte,
        anchor.handlingPeakPerByte);
    std::printf("%-28s %-44s %9s %9s %7s %11s %11s %9s\n", "input", "result", "ns/B 1/4", "ns/B", "ratio", "parse B/B",
                "handle B/B", "left B");
    bool withinBounds = true;
    for (const Input& input : inputs) {
        const std::string quarter = input.make(fullSize / 4);
        const Measure small = measure(quarter);
        const std::string text = input.make(fullSize);
        const Measure full = measure(text);
        std::printf("%-28s %-44s %9.2f %9.2f %7.2f %11.1f %11.1f %9lld\n", input.name, resultText(full.result).c_str(),
                    small.nsPerByte, full.nsPerByte, full.nsPerByte / anchor.nsPerByte, full.parsePeakPerByte,
                    full.handlingPeakPerByte, full.leftBytes);
        withinBounds =
            withinBounds && full.parsePeakPerByte <= 64 && full.handlingPeakPerByte <= 64 && full.leftBytes == 0;
    }
    std::printf(
        "\nratio: time per byte over the anchor's; bound: 64 bytes of heap per input byte; left: heap not "
        "given back\n%s\n",
        withinBounds ? "every input within the bound" : "AN INPUT EXCEEDS THE BOUND");
    return withinBounds ? 0 : 1;
}
