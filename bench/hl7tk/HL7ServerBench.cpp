// Whether a hostile sender can stall the HL7 socket server or keep its memory.
//
// A server on 127.0.0.1 answers every message as the receiver does (reads the
// header, makes the text for the debug log, builds an ACK). Sender B sends an
// ordinary order and waits for its answer, again and again, on its own
// connection. First alone: the anchor. Then while sender A sends blocks of
// up to 4 MiB made of separators, a block of nearly a million segments, and
// blocks the server refuses, one after another on another connection; for
// comparison, also a realistic order of 4 MiB.
//
// It prints B's answer times alone (the anchor) and under attack (median,
// 99th percentile, longest) with their ratios, how long A waited for each
// answer with the ratio to the realistic order (the anchor of a large
// message), and the process's resident memory at the start, at its peak and
// afterwards.

#include "hl7tk/HL7Message.h"
#include "hl7tk/hl7net/HL7SocketClient.h"
#include "hl7tk/hl7net/HL7SocketServer.h"
#include "platform/Socket.h"
#include "support/MllpPartner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Answers like the HL7 receiver: header fields, the request's text for the
// debug log, an ACK naming the request.
class BenchServer final : public HL7SocketServer {
public:
    using HL7SocketServer::HL7SocketServer;
    ~BenchServer() override { Stop(platform::Infinite); }

    void OnMessageReceived(const HL7Message& request, HL7Message& response, const SockAddrIn&) override {
        const std::string controlId = request.getControlID();
        logged_ += request.getMessageType().size() + request.getSender().size() + request.toString().size();
        response.parse("MSH|^~\\&|CORVANE|RAD|HIS|HOSP|" + HL7Message::getCurrentDateTime() + "||ACK^O01|A" +
                       controlId + "|P|2.3.1\rMSA|AA|" + controlId + "\r");
    }

private:
    std::size_t logged_ = 0;
};

// Resident memory of this process, in MiB: "VmRSS" now, "VmHWM" at its peak.
double residentMiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size() + 1)) / 1024.0;
    }
    return 0;
}

const std::string header = "MSH|^~\\&|HIS|HOSP|CORVANE|RAD|20240105120000||ORM^O01|H1|P|2.3.1\r";

std::string block(const std::string& data) {
    return "\x0B" + data + "\x1C\r";
}

// Data of a block that just fits the server's cap: start, then c up to the
// last segment, end.
std::string filled(const std::string& start, char c, const std::string& end = "\r") {
    std::string data = start;
    data.resize(HL7SocketServer::MaxBlockSize - 3 - end.size(), c);
    return data + end;
}

// An order with a long report: what a hospital system may really send.
std::string realistic() {
    std::string data = header + "PID|1||P12345^^^HOSP^PI||Doe^John^^^Dr.||19700101|M\rORC|NW|ORD1001|||SC\r";
    for (int i = 1; data.size() + 200 < HL7SocketServer::MaxBlockSize - 3; ++i) {
        data += "OBX|" + std::to_string(i) +
                "|TX|CT-HEAD^CT head without contrast^L||No acute intracranial findings. Ventricles normal in size "
                "and configuration.~Follow-up in 6 months&advised||||||F\r";
    }
    return data;
}

constexpr const char* realisticName = "a realistic 4 MiB order";

struct Hostile {
    const char* name;
    std::string block;
};

std::vector<Hostile> hostileBlocks() {
    std::string segments = header;
    while (segments.size() + 5 < HL7SocketServer::MaxBlockSize - 3) segments += "ZZZ|\r";
    return {
        {"4 MiB of '|' in a segment", block(filled(header + "PID|", '|'))},
        {"4 MiB of '~' in a segment", block(filled(header + "PID|", '~'))},
        {"4 MiB of '^' in a segment", block(filled(header + "PID|", '^'))},
        {"4 MiB of '&' in a segment", block(filled(header + "PID|", '&'))},
        {"4 MiB of '|' in the MSH", block(filled("MSH|^~\\&|", '|', "\rPID|1\r"))},
        {realisticName, block(realistic())},
        {"4 MiB of '|' alone", block(std::string(HL7SocketServer::MaxBlockSize - 3, '|'))},
        {"838,000 segments", block(segments)},
        {"a NUL in 4 MiB", block(filled(header + "PID|", 'x').replace(100, 1, 1, '\0'))},
        {"two messages in 4 MiB", block(filled(header + "PID|1\r" + header + "PID|", '|'))},
    };
}

struct Latencies {
    std::vector<double> ms;

    double at(double fraction) const {
        if (ms.empty()) return 0;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()))];
    }
    double longest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Sender B: ordinary orders one after another until stop is set, or count of them.
Latencies sendOrders(int port, const std::atomic<bool>& stop, int count) {
    HL7SocketClient client;
    if (client.Connect("127.0.0.1", static_cast<unsigned long>(port), 120000).bad()) {
        throw std::runtime_error("sender B cannot connect");
    }
    Latencies latencies;
    for (int i = 0; (count > 0 ? i < count : !stop.load()); ++i) {
        HL7Message request;
        request.parse("MSH|^~\\&|HIS|HOSP|CORVANE|RAD|20240105120000||ORM^O01|B" + std::to_string(i) +
                      "|P|2.3.1\rPID|1||P12345^^^HOSP^PI||Doe^John^^^Dr.||19700101|M\rPV1|1|I|WARD1^101^1\r"
                      "ORC|NW|ORD1001|||SC\rOBR|1|ORD1001||CT-HEAD^CT head without contrast^L|||20240105130000\r");
        HL7Message response;
        const auto start = Clock::now();
        if (client.Send(request, response).bad()) throw std::runtime_error("sender B got no answer");
        latencies.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return latencies;
}

void printLatencies(const char* name, const Latencies& l, const Latencies& anchor) {
    std::printf("%-24s %7zu %10.3f %10.3f %10.3f   ratio to alone: median %.1f, p99 %.1f, longest %.1f\n", name,
                l.ms.size(), l.at(0.5), l.at(0.99), l.longest(), l.at(0.5) / anchor.at(0.5),
                l.at(0.99) / anchor.at(0.99), l.longest() / anchor.longest());
}

}  // namespace

int main() {
    platform::ignoreBrokenPipeSignal();
    const std::vector<Hostile> hostile = hostileBlocks();
    std::atomic<bool> never{false};

    BenchServer server(0, HL7SocketServer::DefaultSendTimeoutMs, "127.0.0.1");
    if (server.Start().bad()) {
        std::fprintf(stderr, "cannot start the server\n");
        return 1;
    }
    const int port = server.GetPort();
    sendOrders(port, never, 200);  // warm-up
    const double residentStart = residentMiB("VmRSS");

    const Latencies alone = sendOrders(port, never, 2000);

    constexpr int attackRounds = 3;
    std::vector<std::vector<double>> hostileMs(hostile.size());
    std::atomic<bool> attackOver{false};
    Latencies underAttack;
    std::thread senderB([&] { underAttack = sendOrders(port, attackOver, 0); });
    {
        bench_support::MllpPartner attacker(port);
        for (int round = 0; round < attackRounds; ++round) {
            for (std::size_t i = 0; i < hostile.size(); ++i) {
                const auto start = Clock::now();
                attacker.exchange(hostile[i].block);
                hostileMs[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        }
    }
    attackOver = true;
    senderB.join();
    const Latencies after = sendOrders(port, never, 200);
    const double residentPeak = residentMiB("VmHWM");
    const double residentEnd = residentMiB("VmRSS");

    std::printf("sender B, ordinary orders   count  median ms     p99 ms longest ms\n");
    printLatencies("alone (anchor)", alone, alone);
    printLatencies("while A attacks", underAttack, alone);
    printLatencies("afterwards", after, alone);
    // The anchor of A's blocks: the realistic order of the same size.
    const auto longest = [&](std::size_t i) { return *std::max_element(hostileMs[i].begin(), hostileMs[i].end()); };
    std::size_t realisticAt = 0;
    while (std::string(hostile[realisticAt].name) != realisticName) ++realisticAt;
    std::printf("\nsender A, blocks (%d rounds)          longest answer ms   ratio to the realistic order\n",
                attackRounds);
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        std::printf("  %-34s %10.1f %10.2f\n", hostile[i].name, longest(i), longest(i) / longest(realisticAt));
    }
    std::printf("\nresident memory MiB: start %.1f, peak %.1f, afterwards %.1f (afterwards / start %.2f)\n",
                residentStart, residentPeak, residentEnd, residentEnd / residentStart);
    server.Stop(platform::Infinite);
    return 0;
}
