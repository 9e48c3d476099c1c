/*
 * Drives HL7BlockAssembler through a table of cases. Each case feeds pieces to add in order and
 * checks the Result of each. It then calls connectionEnded, drains take until it yields an empty
 * string, checks whether a block is still open, and compares the captured hl7net log lines. Table
 * cases use a 64-byte cap and a peer name that appears in missing-start errors. Separate tests
 * cover clear, the reported form of an overflowed block, and one large block built from many
 * pieces.
 */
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

// The table shows these texts logged at ERROR, WARN and TRACE respectively; the ERROR text also
// carries a byte count and, after setPeer, the peer.
constexpr HL7BlockAssembler::Texts texts{"missing start", "additional start", "complete"};

struct Step {
    std::string piece;
    Result result;
};

struct AssemblyCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> taken;  // what take() gives after the last step, in order
    bool openAfter;                  // a block is still being assembled at the end
    std::vector<std::string> logLines;  // "LEVEL text" lines, in order
};

// Makes gtest print only the case name for a failing parameter.
void PrintTo(const AssemblyCase& c, std::ostream* os) { *os << c.name; }

class BlockAssembly : public testing::TestWithParam<AssemblyCase> {};

TEST_P(BlockAssembly, FollowsThePieces) {
    const AssemblyCase& c = GetParam();
    testing_support::ScopedOflogCapture log(hl7netLogger);
    // With the cap at 64, the TooLarge case holds SB plus 60 'a' (61 bytes) as Incomplete, and ten
    // more bytes reach 71, giving Overflow.
    HL7BlockAssembler assembler(texts, 64);
    assembler.setPeer("192.0.2.7:2575");
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        EXPECT_EQ(assembler.add(c.steps[i].piece), c.steps[i].result) << "step " << i;
    }
    // Called before draining, because a rest left when the connection ends is reported only here
    // (ARestAtTheConnectionsEndIsNamedThere).
    assembler.connectionEnded();
    std::vector<std::string> taken;
    // An empty string ends the drain, so blocks are collected only up to the first empty result.
    for (std::string block = assembler.take(); !block.empty(); block = assembler.take()) taken.push_back(block);
    EXPECT_EQ(taken, c.taken);
    // empty() is false while a block is still being assembled, as in EndWithoutCR and
    // BytesAfterABlockAreDroppedSilently.
    EXPECT_EQ(assembler.empty(), !c.openAfter);
    std::vector<std::string> lines;
    // Joins level and text with one space, the form that logLines uses.
    for (const auto& line : log.lines()) lines.push_back(line.level + " " + line.text);
    EXPECT_EQ(lines, c.logLines);
}

// Counts treat each control token as one byte. In TheRestInThePieceOfTheBlockEndIsNamed the rest
// is X^JOHN (6), CR, PV1|1 (5) and then CR, EB and CR, which makes 15. In EveryRunIsNamedOnce the
// counts are 'x' = 1, then "rest" plus CR LF = 6 once the leading CR LF and blank are skipped,
// then "more" = 4 after its leading tab. In OverflowKeepsTheBlocksBeforeIt the first block is 4
// bytes, and SB plus 70 'x' (71) passes 64.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockAssembly,
    testing::Values(
        AssemblyCase{"OnePiece", {{wire("<SB>abc<EB><CR>"), Result::Complete}}, {wire("<SB>abc<EB><CR>")}, false,
                     {"TRACE complete"}},
        AssemblyCase{"ThreePieces",
                     {{wire("<SB>ab"), Result::Incomplete},
                      {wire("c<EB>"), Result::Incomplete},
                      {wire("<CR>"), Result::Complete}},
                     {wire("<SB>abc<EB><CR>")},
                     false,
                     {"TRACE complete"}},
        AssemblyCase{"NoStartWhileEmptyIsDropped",
                     {{wire("abc<EB><CR>"), Result::Dropped}},
                     {},
                     false,
                     {"ERROR missing start (5 bytes from 192.0.2.7:2575)"}},
        AssemblyCase{"BytesBeforeTheStartAreDropped",
                     {{wire("xyz<SB>abc<EB><CR>"), Result::Complete}},
                     {wire("<SB>abc<EB><CR>")},
                     false,
                     {"ERROR missing start (3 bytes from 192.0.2.7:2575)", "TRACE complete"}},
        AssemblyCase{"BytesAfterABlockAreDroppedSilently",
                     {{wire("<SB>abc<EB><CR><LF>"), Result::Complete}, {wire("<SB>d"), Result::Incomplete}},
                     {wire("<SB>abc<EB><CR>")},
                     true,
                     {"TRACE complete"}},
        AssemblyCase{"ANewStartDiscardsTheOldBlock",
                     {{wire("<SB>old"), Result::Incomplete}, {wire("<SB>new<EB><CR>"), Result::Complete}},
                     {wire("<SB>new<EB><CR>")},
                     false,
                     {"WARN additional start", "TRACE complete"}},
        AssemblyCase{"ANewStartInsideOnePiece", {{wire("<SB>old<SB>new<EB><CR>"), Result::Complete}},
                     {wire("<SB>new<EB><CR>")}, false, {"WARN additional start", "TRACE complete"}},
        AssemblyCase{"TwoBlocksInOnePieceAreBothKept",
                     {{wire("<SB>a<EB><CR><SB>b<EB><CR>"), Result::Complete}},
                     {wire("<SB>a<EB><CR>"), wire("<SB>b<EB><CR>")},
                     false,
                     {"TRACE complete", "TRACE complete"}},
        AssemblyCase{"ABlockThenTheStartOfTheNext",
                     {{wire("<SB>a<EB><CR><SB>b"), Result::Complete}, {wire("c<EB><CR>"), Result::Complete}},
                     {wire("<SB>a<EB><CR>"), wire("<SB>bc<EB><CR>")},
                     false,
                     {"TRACE complete", "TRACE complete"}},
        // What follows a block that an EB CR inside a field ended is named
        // once, up to the next start, whichever pieces it came in.
        AssemblyCase{"TheRestInThePieceOfTheBlockEndIsNamed",
                     {{wire("<SB>MSH|DOE<EB><CR>X^JOHN<CR>PV1|1<CR><EB><CR>"), Result::Complete},
                      {wire("<SB>b<EB><CR>"), Result::Complete}},
                     {wire("<SB>MSH|DOE<EB><CR>"), wire("<SB>b<EB><CR>")},
                     false,
                     {"TRACE complete", "ERROR missing start (15 bytes from 192.0.2.7:2575)", "TRACE complete"}},
        AssemblyCase{"TheRestInAPieceOfItsOwnIsNamed",
                     {{wire("<SB>MSH|DOE<EB><CR>"), Result::Complete},
                      {wire("X^JOHN<EB><CR>"), Result::Dropped},
                      {wire("<SB>b<EB><CR>"), Result::Complete}},
                     {wire("<SB>MSH|DOE<EB><CR>"), wire("<SB>b<EB><CR>")},
                     false,
                     {"TRACE complete", "ERROR missing start (8 bytes from 192.0.2.7:2575)", "TRACE complete"}},
        AssemblyCase{"ARestOverSeveralPiecesIsNamedOnce",
                     {{wire("<SB>a<EB><CR>X^J"), Result::Complete},
                      {wire("OHN<CR>"), Result::Dropped},
                      {wire("<EB><CR>"), Result::Dropped},
                      {wire("<SB>b<EB><CR>"), Result::Complete}},
                     {wire("<SB>a<EB><CR>"), wire("<SB>b<EB><CR>")},
                     false,
                     {"TRACE complete", "ERROR missing start (9 bytes from 192.0.2.7:2575)", "TRACE complete"}},
        AssemblyCase{"ARestAtTheConnectionsEndIsNamedThere",
                     {{wire("<SB>a<EB><CR>X"), Result::Complete}},
                     {wire("<SB>a<EB><CR>")},
                     false,
                     {"TRACE complete", "ERROR missing start (1 byte from 192.0.2.7:2575)"}},
        // Line ends and blanks before a run are not counted; inside it they are.
        AssemblyCase{"EveryRunIsNamedOnce",
                     {{wire("x<SB>a<EB><CR><CR><LF> rest<CR><LF><SB>b<EB><CR>"), Result::Complete},
                      {wire("\tmore"), Result::Dropped},
                      {wire("<SB>c<EB><CR>"), Result::Complete}},
                     {wire("<SB>a<EB><CR>"), wire("<SB>b<EB><CR>"), wire("<SB>c<EB><CR>")},
                     false,
                     {"ERROR missing start (1 byte from 192.0.2.7:2575)", "TRACE complete",
                      "ERROR missing start (6 bytes from 192.0.2.7:2575)", "TRACE complete",
                      "ERROR missing start (4 bytes from 192.0.2.7:2575)", "TRACE complete"}},
        AssemblyCase{"LineEndsAndBlanksBetweenBlocksAreSilent",
                     {{wire("<CR><LF> \t<SB>a<EB><CR><CR><LF>"), Result::Complete},
                      {wire(" \t<LF>"), Result::Dropped},
                      {wire("<SB>b<EB><CR><LF>"), Result::Complete}},
                     {wire("<SB>a<EB><CR>"), wire("<SB>b<EB><CR>")},
                     false,
                     {"TRACE complete", "TRACE complete"}},
        // The normal form ends as the simple one does.
        AssemblyCase{"TheRestAfterANormalFormBlockIsNamed",
                     {{wire("<SB>D23<CR>MSH|DOE<EB><CR>X^JOHN0001234<EB><CR>"), Result::Complete},
                      {wire("<SB>D23<CR>b0000600<EB><CR>"), Result::Complete}},
                     {wire("<SB>D23<CR>MSH|DOE<EB><CR>"), wire("<SB>D23<CR>b0000600<EB><CR>")},
                     false,
                     {"TRACE complete", "ERROR missing start (15 bytes from 192.0.2.7:2575)", "TRACE complete"}},
        // A CR inside the data is not the end: only EB CR is.
        AssemblyCase{"CRInsideTheData",
                     {{wire("<SB>MSH|a<CR>PID|b<CR>"), Result::Incomplete}, {wire("<EB><CR>"), Result::Complete}},
                     {wire("<SB>MSH|a<CR>PID|b<CR><EB><CR>")},
                     false,
                     {"TRACE complete"}},
        AssemblyCase{"EndWithoutCR", {{wire("<SB>abc<EB>"), Result::Incomplete}}, {}, true, {}},
        AssemblyCase{"EBFollowedByOtherBytesIsData",
                     {{wire("<SB>a<EB>b"), Result::Incomplete}, {wire("<EB><CR>"), Result::Complete}},
                     {wire("<SB>a<EB>b<EB><CR>")},
                     false,
                     {"TRACE complete"}},
        AssemblyCase{"TooLargeIsDiscardedUpToTheNextStart",
                     {{wire("<SB>") + std::string(60, 'a'), Result::Incomplete},
                      {std::string(10, 'b'), Result::Overflow},
                      {std::string(10, 'c'), Result::Dropped},
                      {wire("<EB><CR>"), Result::Dropped},
                      {wire("<SB>ok<EB><CR>"), Result::Complete}},
                     {wire("<SB>ok<EB><CR>")},
                     false,
                     {"TRACE complete"}},
        // What follows the overflow in the same piece goes with it; blocks
        // completed before it stay.
        AssemblyCase{"OverflowKeepsTheBlocksBeforeIt",
                     {{wire("<SB>a<EB><CR><SB>") + std::string(70, 'x') + wire("<SB>b<EB><CR>"), Result::Overflow}},
                     {wire("<SB>a<EB><CR>")},
                     false,
                     {"TRACE complete"}}),
    [](const testing::TestParamInfo<AssemblyCase>& info) { return info.param.name; });

// With cap 8, "<SB>a<EB><CR>" completes and SB plus "abcdefgh" (9 bytes) overflows. After clear,
// take is empty and "x" counts as a missing start (Dropped); it is not swallowed by overflow
// discarding.
TEST(BlockAssembly, ClearForgetsAnOverflowAndTheBlocks) {
    testing_support::ScopedOflogCapture log(hl7netLogger);
    HL7BlockAssembler assembler(texts, 8);
    EXPECT_EQ(assembler.add(wire("<SB>a<EB><CR><SB>abcdefgh")), Result::Overflow);
    assembler.clear();
    EXPECT_TRUE(assembler.empty());
    EXPECT_EQ(assembler.take(), "");
    EXPECT_EQ(assembler.add("x"), Result::Dropped);
    assembler.connectionEnded();
    EXPECT_TRUE(log.hasLine("ERROR", "missing start (1 byte)"));
}

// The form of a discarded block, for a refusal in the form of the request.
TEST(BlockAssembly, OverflowTellsTheFormOfTheDiscardedBlock) {
    // With cap 16, both additions overflow. A block starting "D23<CR>" is reported as not simple,
    // one starting "MSH|" as simple, and the flag follows the latest overflow.
    HL7BlockAssembler assembler(texts, 16);
    EXPECT_EQ(assembler.add(wire("<SB>D23<CR>") + std::string(20, 'a')), Result::Overflow);
    EXPECT_FALSE(assembler.overflowWasSimple());
    EXPECT_EQ(assembler.add(wire("<SB>MSH|") + std::string(20, 'a')), Result::Overflow);
    EXPECT_TRUE(assembler.overflowWasSimple());
}

// A large block from many small pieces, up to just under the cap.
TEST(BlockAssembly, ManySmallPiecesUpToTheCap) {
    // The cap is 1 + 20000 * 16 + 2 = 320003, exactly SB plus the data plus EB and CR. ASSERT_EQ
    // in the loop stops at the first failure rather than repeating it 20000 times.
    constexpr std::size_t pieces = 20000;
    const std::string piece(16, 'a');
    HL7BlockAssembler assembler(texts, 1 + pieces * piece.size() + 2);
    EXPECT_EQ(assembler.add(wire("<SB>")), Result::Incomplete);
    for (std::size_t i = 0; i < pieces; ++i) ASSERT_EQ(assembler.add(piece), Result::Incomplete);
    EXPECT_EQ(assembler.add(wire("<EB><CR>")), Result::Complete);
    // The block comes back whole, framing bytes included, at exactly the cap's size.
    EXPECT_EQ(assembler.take().size(), 1 + pieces * piece.size() + 2);
}

}  // namespace
