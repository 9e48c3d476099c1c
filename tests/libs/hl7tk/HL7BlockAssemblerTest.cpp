#include "hl7tk/HL7Globals.h"
#include "hl7tk/hl7net/HL7BlockAssembler.h"

#include "support/OflogCapture.h"
#include "support/WireBytes.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using testing_support::wire;
using Result = HL7BlockAssembler::Result;

constexpr HL7BlockAssembler::Texts texts{"missing start", "additional start", "complete"};

struct Step {
    std::string piece;
    Result result;
};

struct AssemblyCase {
    const char* name;
    std::vector<Step> steps;
    std::string taken;  // what take() gives after the last step
    std::vector<std::string> logLines;  // "LEVEL text" lines, in order
};

void PrintTo(const AssemblyCase& c, std::ostream* os) { *os << c.name; }

class BlockAssembly : public testing::TestWithParam<AssemblyCase> {};

TEST_P(BlockAssembly, FollowsThePieces) {
    const AssemblyCase& c = GetParam();
    testing_support::ScopedOflogCapture log(hl7netLogger);
    HL7BlockAssembler assembler(texts, 64);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        EXPECT_EQ(assembler.add(c.steps[i].piece), c.steps[i].result) << "step " << i;
    }
    EXPECT_EQ(assembler.take(), c.taken);
    EXPECT_TRUE(assembler.empty());
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) lines.push_back(line.level + " " + line.text);
    EXPECT_EQ(lines, c.logLines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockAssembly,
    testing::Values(
        AssemblyCase{"OnePiece", {{wire("<SB>abc<EB><CR>"), Result::Complete}}, wire("<SB>abc<EB><CR>"),
                     {"TRACE complete"}},
        AssemblyCase{"ThreePieces",
                     {{wire("<SB>ab"), Result::Incomplete},
                      {wire("c<EB>"), Result::Incomplete},
                      {wire("<CR>"), Result::Complete}},
                     wire("<SB>abc<EB><CR>"),
                     {"TRACE complete"}},
        AssemblyCase{"NoStartWhileEmptyIsDropped", {{wire("abc<EB><CR>"), Result::Dropped}}, "",
                     {"ERROR missing start"}},
        AssemblyCase{"BytesBeforeTheStartAreDropped", {{wire("xyz<SB>abc<EB><CR>"), Result::Complete}},
                     wire("<SB>abc<EB><CR>"), {"TRACE complete"}},
        AssemblyCase{"ANewStartDiscardsTheOldBlock",
                     {{wire("<SB>old"), Result::Incomplete}, {wire("<SB>new<EB><CR>"), Result::Complete}},
                     wire("<SB>new<EB><CR>"),
                     {"WARN additional start", "TRACE complete"}},
        AssemblyCase{"TwoBlocksInOnePieceKeepTheLast", {{wire("<SB>a<EB><CR><SB>b<EB><CR>"), Result::Complete}},
                     wire("<SB>b<EB><CR>"), {"TRACE complete"}},
        // A CR inside the data is not the end: the last EB must be followed by the last CR.
        AssemblyCase{"CRInsideTheData", {{wire("<SB>MSH|a<CR>PID|b<CR>"), Result::Incomplete}},
                     wire("<SB>MSH|a<CR>PID|b<CR>"), {}},
        AssemblyCase{"EndWithoutCR", {{wire("<SB>abc<EB>"), Result::Incomplete}}, wire("<SB>abc<EB>"), {}},
        AssemblyCase{"TooLargeIsDiscardedUpToTheNextStart",
                     {{wire("<SB>") + std::string(60, 'a'), Result::Incomplete},
                      {std::string(10, 'b'), Result::Overflow},
                      {std::string(10, 'c'), Result::Dropped},
                      {wire("<EB><CR>"), Result::Dropped},
                      {wire("<SB>ok<EB><CR>"), Result::Complete}},
                     wire("<SB>ok<EB><CR>"),
                     {"TRACE complete"}}),
    [](const testing::TestParamInfo<AssemblyCase>& info) { return info.param.name; });

TEST(BlockAssembly, ClearForgetsAnOverflow) {
    testing_support::ScopedOflogCapture log(hl7netLogger);
    HL7BlockAssembler assembler(texts, 4);
    EXPECT_EQ(assembler.add(wire("<SB>abcdef")), Result::Overflow);
    assembler.clear();
    EXPECT_EQ(assembler.add("x"), Result::Dropped);
    EXPECT_TRUE(log.hasLine("ERROR", "missing start"));
}

}  // namespace
