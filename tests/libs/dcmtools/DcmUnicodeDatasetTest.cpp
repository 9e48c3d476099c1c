/*
 * Tests DcmUnicodeDataset and DcmUnicodeItem, the DCMTK dataset and item types with wide-string
 * access. A dataset copied from one that DCMTK has loaded keeps its elements and its original
 * transfer syntax. clone returns the same derived type, and copyFrom accepts only the matching
 * base type. Putting wide text chooses (0008,0005) by itself, and a sequence item is read with its
 * dataset's set. Files are written to a temporary directory and checked by running DCMTK's dcmdump
 * through popen.
 */
#include "dcmtools/DcmUnicodeDataset.h"
#include "dcmtools/DcmUnicodeItem.h"

#include "support/TempDir.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Captures DCMTK's print output as a string, so tests can check the header lines it starts with.
std::string printed(DcmObject& object) {
    std::ostringstream out;
    object.print(out);
    return out.str();
}

// A missing tag leaves value empty, so an absent element reads as an empty string instead of
// failing here.
std::string stringOf(DcmItem& item, const DcmTagKey& tag) {
    OFString value;
    item.findAndGetOFStringArray(tag, value);
    return value.c_str();
}

// A term that fromDefinedTerm does not know marks the test failed, naming the term, and returns a
// default entry.
DcmCharacterSetEntry entry(const char* definedTerm) {
    DcmCharacterSetEntry found;
    EXPECT_TRUE(DcmCharacterSetEntry::fromDefinedTerm(definedTerm, found)) << definedTerm;
    return found;
}

// A dataset as DCMTK hands one over after receiving it: read from a stream,
// so it knows the transfer syntax it came in.
class ReceivedDataset : public ::testing::Test {
protected:
    // Only the save and reload through a file sets getOriginalXfer. A dataset built in memory
    // reports EXS_Unknown, as the empty-dataset test shows. Each ASSERT stops SetUp if a step of
    // the round trip fails.
    void SetUp() override {
        DcmDataset sent;
        sent.putAndInsertString(DCM_PatientName, "Smith^John");
        sent.putAndInsertString(DCM_AccessionNumber, "A1");
        std::string file = (dir_ / "sent.dcm").string();
        ASSERT_TRUE(sent.saveFile(file.c_str(), EXS_LittleEndianExplicit).good());
        ASSERT_TRUE(received_.loadFile(file.c_str()).good());
        ASSERT_EQ(received_.getOriginalXfer(), EXS_LittleEndianExplicit);
    }

    // dir_ is declared before received_, so received_ is destroyed first and the directory
    // outlives it.
    testing_support::TempDir dir_;
    DcmDataset received_;
};

// The converting constructor copies the original transfer syntax as well as the elements. rfind
// with position 0 checks that the printed output starts with the dataset header.
TEST_F(ReceivedDataset, CopyKeepsElementsAndTransferSyntax) {
    DcmUnicodeDataset dataset(received_);
    EXPECT_EQ(dataset.getOriginalXfer(), EXS_LittleEndianExplicit);
    EXPECT_EQ(dataset.card(), received_.card());
    std::wstring name;
    ASSERT_TRUE(dataset.findAndGetWString(DCM_PatientName, name).good());
    EXPECT_EQ(name, L"Smith^John");
    EXPECT_EQ(printed(dataset).rfind("\n# Dicom-Data-Set\n# Used TransferSyntax: Little Endian Explicit\n", 0), 0u);
}

// dynamic_cast returns null unless clone builds a DcmUnicodeDataset, not just a DcmDataset.
TEST_F(ReceivedDataset, CloneIsAUnicodeDataset) {
    DcmUnicodeDataset dataset(received_);
    std::unique_ptr<DcmObject> copy(dataset.clone());
    auto* clone = dynamic_cast<DcmUnicodeDataset*>(copy.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->getOriginalXfer(), EXS_LittleEndianExplicit);
    EXPECT_EQ(stringOf(*clone, DCM_AccessionNumber), "A1");
}

// copyFrom returns EC_IllegalCall for a plain DcmItem and leaves the dataset empty. A dataset
// source also brings its transfer syntax, and copying from itself still returns good.
TEST_F(ReceivedDataset, CopyFromTakesOnlyADataset) {
    DcmUnicodeDataset dataset;
    DcmItem item;
    item.putAndInsertString(DCM_PatientName, "Other");
    EXPECT_EQ(dataset.copyFrom(item), EC_IllegalCall);
    EXPECT_EQ(dataset.card(), 0u);

    EXPECT_TRUE(dataset.copyFrom(received_).good());
    EXPECT_EQ(dataset.getOriginalXfer(), EXS_LittleEndianExplicit);
    EXPECT_EQ(stringOf(dataset, DCM_PatientName), "Smith^John");
    EXPECT_TRUE(dataset.copyFrom(dataset).good());
}

// With no loaded source the original syntax is EXS_Unknown, and canWriteXfer refuses EXS_Unknown
// as a target.
TEST(DcmUnicodeDataset, EmptyDatasetHasNoOriginalTransferSyntax) {
    DcmUnicodeDataset dataset;
    EXPECT_EQ(dataset.getOriginalXfer(), EXS_Unknown);
    // DCMTK prints the transfer syntax a dataset is in now: explicit VR
    // little endian for a new one.
    EXPECT_EQ(printed(dataset), "\n# Dicom-Data-Set\n# Used TransferSyntax: Little Endian Explicit\n");
    EXPECT_FALSE(dataset.canWriteXfer(EXS_Unknown));
    EXPECT_TRUE(dataset.canWriteXfer(EXS_LittleEndianExplicit));
}

// Writing München adds (0008,0005) ISO_IR 100 by itself, so the item holds two elements. The copy
// made through the plain DcmItem view keeps both, and a DcmDataset passed to copyFrom is refused
// without changing them.
TEST(DcmUnicodeItem, IsADcmItemWithUnicodeAccess) {
    DcmUnicodeItem item;
    ASSERT_TRUE(item.putAndInsertWString(DCM_InstitutionName, L"M\u00fcnchen").good());
    EXPECT_EQ(stringOf(item, DCM_SpecificCharacterSet), "ISO_IR 100");

    std::unique_ptr<DcmObject> copy(item.clone());
    auto* clone = dynamic_cast<DcmUnicodeItem*>(copy.get());
    ASSERT_NE(clone, nullptr);
    std::wstring name;
    ASSERT_TRUE(clone->findAndGetWString(DCM_InstitutionName, name).good());
    EXPECT_EQ(name, L"M\u00fcnchen");

    DcmUnicodeItem fromPlain(static_cast<const DcmItem&>(item));
    EXPECT_EQ(fromPlain.card(), 2u);
    DcmDataset dataset;
    EXPECT_EQ(fromPlain.copyFrom(dataset), EC_IllegalCall);
    EXPECT_EQ(fromPlain.card(), 2u);
}

// A new sequence item in a response takes the dataset's character set.
TEST(DcmUnicodeItem, WorksAsSequenceItem) {
    DcmUnicodeDataset dataset;
    ASSERT_TRUE(dataset.setSpecificCharacterSet(entry("ISO_IR 100")).good());
    // insertSequenceItem takes ownership of the item when it succeeds, so step is never deleted
    // here.
    auto* step = new DcmUnicodeItem();
    ASSERT_TRUE(dataset.insertSequenceItem(DCM_ScheduledProcedureStepSequence, step).good());
    ASSERT_TRUE(step->putAndInsertWString(DCM_ScheduledPerformingPhysicianName, L"Sch\u00f6n^Ren\u00e9").good());
    // The item gets no (0008,0005) of its own. With true as the third argument the dataset finds
    // the name inside the sequence and decodes it with its own ISO_IR 100.
    EXPECT_FALSE(step->tagExists(DCM_SpecificCharacterSet));

    std::wstring name;
    ASSERT_TRUE(dataset.findAndGetWString(DCM_ScheduledPerformingPhysicianName, name, true).good());
    EXPECT_EQ(name, L"Sch\u00f6n^Ren\u00e9");
}

// Runs command and returns what it printed.
std::string run(const std::string& command) {
    // Using pclose as the deleter closes the pipe on every return path. A failed popen yields a
    // marker string that none of the expected lines can match.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return "<popen failed>";
    std::string out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    return out;
}

// Files written by DcmUnicodeDataset, read by DCMTK's own dcmdump.
class DumpedDataset : public ::testing::Test {
protected:
    // Every save writes the same path, so a second save in one test replaces the first file.
    std::string save(DcmUnicodeDataset& dataset) {
        std::string file = (dir_ / "dataset.dcm").string();
        EXPECT_TRUE(dataset.saveFile(file.c_str(), EXS_LittleEndianExplicit).good());
        return file;
    }

    testing_support::TempDir dir_;
};

TEST_F(DumpedDataset, JapaneseNameKeepsItsBytes) {
    DcmUnicodeDataset dataset;
    // The term is set as a single value, yet the dump expects an empty first value before it: a
    // two-byte set is listed after an empty value 1.
    ASSERT_TRUE(dataset.setSpecificCharacterSet(entry("ISO 2022 IR 87")).good());
    ASSERT_TRUE(dataset
                    .putAndInsertWString(DCM_PatientName,
                                         L"Yamada^Tarou=\u5c71\u7530^\u592a\u90ce=\u3084\u307e\u3060^\u305f\u308d\u3046")
                    .good());
    std::string file = save(dataset);

    // +L prints long values in full, and 2>&1 captures dcmdump's errors into the dump shown on
    // failure.
    std::string dump = run("dcmdump +L '" + file + "' 2>&1");
    EXPECT_NE(dump.find("(0008,0005) CS [\\ISO 2022 IR 87]"), std::string::npos) << dump;
    // PS3.5 H.3.1, byte for byte.
    EXPECT_NE(dump.find("(0010,0010) PN [Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B="
                        "\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B]"),
              std::string::npos)
        << dump;

    // Loading through DcmUnicodeDataset turns the escape sequences back into the original wide
    // string.
    DcmUnicodeDataset loaded;
    ASSERT_TRUE(loaded.loadFile(file.c_str()).good());
    std::wstring name;
    ASSERT_TRUE(loaded.findAndGetWString(DCM_PatientName, name).good());
    EXPECT_EQ(name, L"Yamada^Tarou=\u5c71\u7530^\u592a\u90ce=\u3084\u307e\u3060^\u305f\u308d\u3046");
}

// DCMTK converts the file to UTF-8 by its (0008,0005) (dcmdump +U8): the
// names it shows prove that the character set and the bytes agree.
TEST_F(DumpedDataset, SwitchToUtf8ReadsBackInDcmtk) {
    // With only ASCII and Latin-1 names ISO_IR 100 is enough. The plain dump shows the character
    // set term, and the +U8 dump shows DCMTK converting München to UTF-8.
    DcmUnicodeDataset dataset;
    ASSERT_TRUE(dataset.putAndInsertWString(DCM_PatientName, L"Smith^John").good());
    ASSERT_TRUE(dataset.putAndInsertWString(DCM_InstitutionName, L"Klinik M\u00fcnchen").good());
    std::string file = save(dataset);
    EXPECT_NE(run("dcmdump '" + file + "' 2>&1").find("(0008,0005) CS [ISO_IR 100]"), std::string::npos);
    std::string dump = run("dcmdump +U8 '" + file + "' 2>&1");
    EXPECT_NE(dump.find("(0008,0080) LO [Klinik M\xC3\xBCnchen]"), std::string::npos) << dump;

    // Kanji fit no set in the list, so the dataset switches to ISO_IR 192. The plain dump then
    // shows München already in UTF-8 bytes, which proves the earlier Latin-1 value was written
    // again.
    ASSERT_TRUE(dataset.putAndInsertWString(DCM_ReferringPhysicianName, L"\u5c71\u7530^\u592a\u90ce").good());
    file = save(dataset);
    dump = run("dcmdump '" + file + "' 2>&1");
    EXPECT_NE(dump.find("(0008,0005) CS [ISO_IR 192]"), std::string::npos) << dump;
    EXPECT_NE(dump.find("(0008,0080) LO [Klinik M\xC3\xBCnchen]"), std::string::npos) << dump;
    dump = run("dcmdump +U8 '" + file + "' 2>&1");
    EXPECT_NE(dump.find("(0008,0080) LO [Klinik M\xC3\xBCnchen]"), std::string::npos) << dump;
    EXPECT_NE(dump.find("(0008,0090) PN [\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E]"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("(0010,0010) PN [Smith^John]"), std::string::npos) << dump;
}

}  // namespace
