#include "HL7TestSupport.h"

#include "hl7tk/HL7Conditions.h"
#include "hl7tk/HL7Message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Feeds a million random and mutated messages to HL7Message::parse. Under
// ASan and UBSan (the test command's first build) a crash, an out-of-range
// read or an escaping exception fails it. Seeded: every run sees the same
// inputs. The inputs are spread over threads, which also has ThreadSanitizer
// check that parsers on several threads share nothing; its build runs a tenth
// of them, as it checks for races, not for bad input.
namespace {

constexpr int shardCount = 8;
#if defined(__SANITIZE_THREAD__)
constexpr int inputsPerShard = 12'500;
#else
constexpr int inputsPerShard = 125'000;
static_assert(shardCount * inputsPerShard >= 1'000'000);
#endif
constexpr std::uint32_t seed = 0x484C37;  // "HL7"

// Short valid messages of the kinds the receiver meets, mutated below.
const std::vector<std::string> corpus = {
    "MSH|^~\\&|HIS|HOSP|||2024||ORM^O01|M1|P|2.3.1\rPID|1||P1^^^H||Doe^John\rORC|NW|O1\rOBR|1|O1||CT^Head\r",
    "MSH|^~\\&|H|F|||||ADT^A08|A1|P|2.5\rPID|1||P1~P2^^^H&1.2&ISO\r",
    "MSH|^~\\&|H|F|||||ADT^A40^ADT_A39|A2|P|2.4\rPID|1||N1\rMRG|O1\r",
    "\x0BMSH|^~\\&|K|K|H|H|||ACK^O01|K1|P|2.3.1\rMSA|AA|M1\r\x1C\r",
    "MSH#!*$%#A#B#####OMG!O19#1#P#2.5.1\r\nPID#1##X!Y%Z*W\r\nORC#NW\r\n",
    "MSH|^~\\&#|A|F|||||ORM^O01|T1|P|2.7\nPID|1\nOBR|1\n",
};

// Bytes that steer the parser: line ends, separators, frame bytes, NUL.
const char interesting[] = {'\r', '\n', '|', '^', '~', '\\', '&', '#', '\0', '\x0B', '\x1C', 'M', 'S', 'H', '\xFF'};

class InputMaker {
public:
    explicit InputMaker(std::uint32_t seed) : random_(seed) {}

    std::string next() { return below(2) == 0 ? randomText() : mutated(); }

private:
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    char anyByte() {
        if (below(2) == 0) return interesting[below(sizeof interesting)];
        return static_cast<char>(below(256));
    }

    std::string randomText() {
        std::string text;
        const std::size_t length = below(64);
        while (text.size() < length) {
            if (below(8) == 0)
                text += "MSH";
            else
                text += anyByte();
        }
        return text;
    }

    std::string mutated() {
        std::string text = corpus[below(corpus.size())];
        const std::size_t rounds = 1 + below(4);
        for (std::size_t i = 0; i < rounds; ++i) mutate(text);
        return text;
    }

    void mutate(std::string& text) {
        const std::size_t at = text.empty() ? 0 : below(text.size());
        switch (below(7)) {
            case 0:
                if (!text.empty()) text[at] = anyByte();
                break;
            case 1:
                text.insert(at, 1, anyByte());
                break;
            case 2:
                text.erase(at, 1 + below(8));
                break;
            case 3:
                text.insert(at, text.substr(at, 1 + below(16)));
                break;
            case 4:
                text.resize(at);
                break;
            case 5:
                text.insert(at, below(2) == 0 ? "MSH" : "\rMSH|");
                break;
            default:
                if (!text.empty()) std::swap(text[at], text[below(text.size())]);
                break;
        }
    }

    std::mt19937 random_;
};

// Makes every element of the message, down to the subcomponents.
void makeEveryElement(HL7Message& message) {
    for (const auto& segment : message.getSegments()) {
        for (unsigned f = 1; f <= segment->getFieldCount(); ++f) {
            HL7Field* field = segment->getField(f);
            for (unsigned r = 1; field != nullptr && r <= field->getRepetitionCount(); ++r) {
                HL7RepetitionField* repetition = field->getRepetition(r);
                for (unsigned c = 1; repetition != nullptr && c <= repetition->getComponentCount(); ++c) {
                    HL7Component* component = repetition->getComponent(c);
                    for (unsigned s = 1; component != nullptr && s <= component->getSubcomponentCount(); ++s) {
                        component->getSubcomponent(s);
                    }
                }
            }
        }
    }
}

using Outcomes = std::map<std::pair<unsigned short, unsigned short>, long>;

// One shard of the inputs, with its own seed: the inputs do not depend on how
// the shards are spread over threads.
struct Shard {
    Outcomes outcomes;
    std::string failure;  // empty when the shard ran through
};

void runShard(std::uint32_t shardSeed, int count, Shard& shard) {
    try {
        InputMaker inputs(shardSeed);
        long parsed = 0;
        for (int i = 0; i < count; ++i) {
            const std::string text = inputs.next();
            HL7Message message;
            const OFCondition result = message.parse(text);
            ++shard.outcomes[{result.module(), result.code()}];
            if (result.bad()) continue;

            if (message.findSegment("MSH", 0) == nullptr) {
                shard.failure = "parsed without a header: " + hl7_testing::shown(text);
                return;
            }
            const std::string encoded = message.toString();
            message.getControlID();
            message.getSender();
            // Elements made from their text encode as the text they came from.
            if (parsed % 4 == 0) {
                makeEveryElement(message);
                if (message.toString() != encoded) {
                    shard.failure = "made elements encode differently: " + hl7_testing::shown(text);
                    return;
                }
            }
            // Re-parsing the encoded text doubles the cost; a sample does,
            // and the text it encodes to is the same. Not compared: a text of
            // one segment line (too short to parse) and values holding frame
            // bytes (written as escapes, which are not decoded).
            const bool comparable =
                message.getSegments().size() > 1 && text.find_first_of("\x0B\x1C") == std::string::npos;
            if (++parsed % 16 == 0 && comparable) {
                HL7Message again;
                if (again.parse(encoded).bad() || again.toString() != encoded) {
                    shard.failure = "not stable: " + hl7_testing::shown(text);
                    return;
                }
            }
        }
    } catch (const std::exception& e) {
        shard.failure = std::string("exception: ") + e.what();
    } catch (...) {
        shard.failure = "unknown exception";
    }
}

TEST(HL7MessageFuzz, RandomAndMutatedMessagesNeverBreakTheParser) {
    std::vector<Shard> shards(shardCount);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < shardCount; ++i) {
            threads.emplace_back(runShard, seed + static_cast<std::uint32_t>(i), inputsPerShard, std::ref(shards[i]));
        }
    }

    Outcomes outcomes;
    long total = 0;
    for (const Shard& shard : shards) {
        EXPECT_EQ(shard.failure, "");
        for (const auto& [key, count] : shard.outcomes) {
            outcomes[key] += count;
            total += count;
        }
    }
    EXPECT_EQ(total, static_cast<long>(shardCount) * inputsPerShard);

    // The inputs reach every outcome of the parser, and none ran out of memory.
    EXPECT_GT((outcomes[{0, 0}]), 0);
    for (const OFConditionConst& failure :
         {HL7EC_NotEnoughSegments, HL7EC_MessageFormatNotSupported, HL7EC_MessageHeaderFormatError,
          HL7EC_BadFieldSeparator, HL7EC_LineIsNoSegment, HL7EC_InvalidMessage, HL7EC_MoreThanOneHeader}) {
        EXPECT_GT((outcomes[{failure.theModule, failure.theCode}]), 0) << failure.theText;
    }
    EXPECT_EQ(outcomes.size(), 8u);
}

}  // namespace
