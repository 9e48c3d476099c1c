// The plain-text file handler on a real worklist.db, with the process-wide
// mapping configuration and settings and a fixed clock for the moved names.

#include "intake/files/PlainTextChangeHandler.h"
#include "intake/files/wlFileWatcher.h"

#include "../IntakeTestSupport.h"
#include "FileIntakeTestSupport.h"
#include "PlainTextTestSupport.h"

#include "config/Settings.h"
#include "database/RawDatabase.h"
#include "platform/Clock.h"
#include "server/ServerTestSupport.h"
#include "support/FileText.h"
#include "support/LocalTime.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace file_intake_test;
using intake_test::orderLine;

const std::string Stamp = "20240502_140307250";
// The default maxFileSize of the Mapping section.
constexpr std::uint32_t MaxFileSizeKiB = 4096;

class PlainTextHandler : public server_test::ServerTest {
protected:
    PlainTextHandler() {
        intake_test::writeFile(getMappingFile(), intake_test::mappingDocument({intake_test::LineMapping().text()}));
        intake_test::writeFile(getConfigurationFile(),
                               R"(<Corvane version="3">)"
                               R"(<DICOM accNoSuffixType="IncrementedId" accNoPrefix="KRVN" accNoID="41"/>)"
                               R"(<General logLevel="Info"/></Corvane>)");
        // The clock stands still: accession numbers come from the counter.
        Config::Settings::instance(true);
        fs::create_directories(inDir_);
        log_->setLevel(stdext::LogLevel::Info);
    }

    void makeReady() {
        ASSERT_TRUE(factory_.updateDatabaseSchema().good());
        log_->clear();
    }

    std::vector<std::vector<std::string>> patients() {
        return database_test::RawDatabase(getDatabaseFile()).rows("SELECT patient_id FROM patients ORDER BY 1");
    }

    platform::ScopedClock clock_{[] { return testing_support::localTime(2024, 5, 2, 14, 3, 7, 250); }};
    fs::path inDir_ = programData_.path() / "incoming" / "text";
    server_test::TestFactory factory_;
};

struct MoveCase {
    const char* name;
    std::string file;
    std::string content;
    std::string folder;
    std::string movedName;
};

class PlainTextHandlerMoves : public PlainTextHandler, public testing::WithParamInterface<MoveCase> {};

// The missing "done" and "error" folders are made; the name keeps everything
// up to its last "." and its extension as written.
TEST_P(PlainTextHandlerMoves, MovesTheFileUnderItsStampedName) {
    makeReady();
    const MoveCase& c = GetParam();
    const fs::path file = inDir_ / c.file;
    writeBytes(file, c.content);

    PlainTextChangeHandler handler(factory_, MaxFileSizeKiB);
    handOver(handler, file, c.content);

    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(testing_support::readFile(inDir_ / c.folder / c.movedName), c.content);
    const std::vector<std::string> info = intake_test::linesAt(*log_, "INFO");
    ASSERT_GE(info.size(), 4u);
    EXPECT_EQ(info[0], "New message file: " + file.string());
    EXPECT_EQ(info[1], "Assigned message id '140307250' and start handling file");
    EXPECT_EQ(info[info.size() - 2], "Moved message file: " + file.string() + " to: " + (inDir_ / c.folder).string());
    EXPECT_EQ(info.back(), "Finished handling of message file: " + file.string());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlainTextHandlerMoves,
    testing::Values(
        MoveCase{"Mapped", "orders.line", orderLine("NEW", "P1", "Doe^Jane", "A1"), "done",
                 "orders_" + Stamp + ".line"},
        MoveCase{"TwoDots", "a.b.line", orderLine("NEW", "P2", "Roe^Rick", "A2"), "done", "a.b_" + Stamp + ".line"},
        MoveCase{"NoDotMappedByContent", "order", orderLine("NEW", "P3", "Poe^Pia", "A3"), "done", "order_" + Stamp},
        MoveCase{"UpperCaseExtension", "ORDER.LINE", orderLine("XYZ", "P4", "Loe^Lu", "A4"), "error",
                 "ORDER_" + Stamp + ".LINE"},
        MoveCase{"EmptyAction", "bad.line", orderLine("BAD", "P5", "Moe^Max", "A5"), "error", "bad_" + Stamp + ".line"},
        MoveCase{"Empty", "empty.line", "", "error", "empty_" + Stamp + ".line"},
        MoveCase{"BackslashInName", "in\\order.line", orderLine("NEW", "P6", "Noe^Ned", "A6"), "done",
                 "in\\order_" + Stamp + ".line"}),
    [](const testing::TestParamInfo<MoveCase>& info) { return info.param.name; });

// Files handled in the same millisecond get the same stamped name: none
// replaces another.
TEST_F(PlainTextHandler, AMoveOntoAnExistingNameKeepsBoth) {
    makeReady();
    fs::create_directories(inDir_ / "done");
    writeBytes(inDir_ / "done" / ("orders_" + Stamp + ".line"), "earlier");
    PlainTextChangeHandler handler(factory_, MaxFileSizeKiB);
    for (const char* id : {"P1", "P2"}) {
        const std::string content = orderLine("NEW", id, "Doe^Jane", std::string("A") + id);
        writeBytes(inDir_ / "orders.line", content);
        handOver(handler, inDir_ / "orders.line", content);
    }
    EXPECT_EQ(testing_support::readFile(inDir_ / "done" / ("orders_" + Stamp + ".line")), "earlier");
    EXPECT_EQ(testing_support::readFile(inDir_ / "done" / ("orders_" + Stamp + "_1.line")),
              orderLine("NEW", "P1", "Doe^Jane", "AP1"));
    EXPECT_EQ(testing_support::readFile(inDir_ / "done" / ("orders_" + Stamp + "_2.line")),
              orderLine("NEW", "P2", "Doe^Jane", "AP2"));
}

// A "done" folder deleted while the server runs is made again.
TEST_F(PlainTextHandler, ADeletedDoneFolderIsMadeAgain) {
    makeReady();
    PlainTextChangeHandler handler(factory_, MaxFileSizeKiB);
    for (const char* id : {"P1", "P2"}) {
        fs::remove_all(inDir_ / "done");
        const std::string content = orderLine("NEW", id, "Doe^Jane", std::string("A") + id);
        writeBytes(inDir_ / "orders.line", content);
        handOver(handler, inDir_ / "orders.line", content);
        EXPECT_EQ(testing_support::readFile(inDir_ / "done" / ("orders_" + Stamp + ".line")), content);
    }
}

// A file that cannot be moved is set aside under a hidden name in its own
// folder: the watcher never hands it over again, and nothing of it is lost.
TEST_F(PlainTextHandler, AFileThatCannotBeMovedIsSetAsideInItsFolder) {
    makeReady();
    writeBytes(inDir_ / "done", "a file where the folder should be");
    const fs::path file = inDir_ / "orders.line";
    const std::string content = orderLine("NEW", "P1", "Doe^Jane", "A1");
    writeBytes(file, content);
    PlainTextChangeHandler handler(factory_, MaxFileSizeKiB);

    handOver(handler, file, content);
    const fs::path hidden = inDir_ / (".orders_" + Stamp + ".line");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(testing_support::readFile(hidden), content);
    EXPECT_TRUE(log_->hasLine("ERROR", "Could not move message file: " + file.string() +
                                           " to: " + (inDir_ / "done").string() + " - Not a directory"));
    EXPECT_TRUE(log_->hasLine("ERROR", "Message file " + file.string() + " was renamed to '" + hidden.string() +
                                           "' in its folder: names beginning with \".\" are never handed over, so "
                                           "it is not handled again"));
    EXPECT_EQ(patients(), (std::vector<std::vector<std::string>>{{"P1"}}));
}

// Without a processor the file stays where it is and is tried again the next
// time it is handed over.
TEST_F(PlainTextHandler, WithoutAProcessorTheFileStaysForTheNextTry) {
    const fs::path file = inDir_ / "orders.line";
    const std::string content = orderLine("NEW", "P1", "Doe^Jane", "A1");
    writeBytes(file, content);
    PlainTextChangeHandler handler(factory_, MaxFileSizeKiB);

    handOver(handler, file, content);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(inDir_ / "done"));
    EXPECT_TRUE(log_->hasLine("ERROR", "Could not handle message file: " + file.string() +
                                           " - no order processor available; the file stays where it is"));

    makeReady();
    handOver(handler, file, content);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(inDir_ / "done" / ("orders_" + Stamp + ".line")));
}

// The whole road: a file dropped into the watched import folder becomes a job
// and lands in "done".
TEST_F(PlainTextHandler, AFileDroppedIntoTheImportFolderBecomesAJob) {
    makeReady();
    wlFileWatcher watcher;
    watcher.addDirectory(inDir_, 0, std::make_unique<PlainTextChangeHandler>(factory_, MaxFileSizeKiB));
    ASSERT_TRUE(watcher.start());
    const fs::path file = inDir_ / "orders.line";
    const std::string line = orderLine("NEW", "P1", "Doe^Jane", "A1");
    dropFile(file, line.substr(0, line.size() - 1) + "\r\n");
    ASSERT_TRUE(waitForLine(*log_, "INFO", "Finished handling of message file: " + file.string()));
    watcher.stop();

    EXPECT_TRUE(fs::exists(inDir_ / "done" / ("orders_" + Stamp + ".line")));
    EXPECT_EQ(patients(), (std::vector<std::vector<std::string>>{{"P1"}}));
}

// What is dropped into the watched import folder, and where it must end.
struct DropCase {
    const char* name;
    std::string entry;  // its name in the import folder
    // Puts the entry into the folder (in one step, as a sender that renames
    // does); elsewhere is a folder outside it.
    std::function<void(const fs::path& entry, const fs::path& elsewhere)> drop;
    std::string folder;     // "done" or "error"
    std::string movedName;  // its name there
    std::string level;      // the line that says what happened to it
    std::string line;       // "{file}" stands for the entry's path, "{inDir}" for the folder's
    std::vector<std::vector<std::string>> patients;
};

// A 250-byte name: a 245-byte stem of two-byte characters and one letter.
const std::string LongStem = [] {
    std::string stem;
    for (int i = 0; i < 122; ++i) stem += "\xC3\xA9";  // e acute
    return stem + "o";
}();

class PlainTextDrops : public PlainTextHandler, public testing::WithParamInterface<DropCase> {};

// The whole road with the real watcher: a link to a readable order file
// elsewhere and a sparse file over maxFileSize are refused unread and go to
// "error"; nothing of the link's target shows, not even in the debug lines. A
// name too long for its stamp goes to "done" with its stem shortened on a
// character boundary.
TEST_P(PlainTextDrops, EndWhereTheyMust) {
    const DropCase& c = GetParam();
    makeReady();
    log_->setLevel(stdext::LogLevel::Debug);
    testing_support::TempDir elsewhere;
    wlFileWatcher watcher;
    watcher.addDirectory(inDir_, 0, std::make_unique<PlainTextChangeHandler>(factory_, MaxFileSizeKiB));
    ASSERT_TRUE(watcher.start());
    const fs::path file = inDir_ / c.entry;
    c.drop(file, elsewhere.path());
    ASSERT_TRUE(waitForLine(*log_, "INFO", "Finished handling of message file: " + file.string()));
    watcher.stop();

    const fs::path moved = inDir_ / c.folder / c.movedName;
    EXPECT_TRUE(fs::symlink_status(moved).type() != fs::file_type::not_found) << moved;
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    std::string line = c.line;
    line.replace(line.find("{file}"), 6, file.string());
    if (const auto at = line.find("{inDir}"); at != std::string::npos) line.replace(at, 7, inDir_.string());
    EXPECT_TRUE(log_->hasLine(c.level, line)) << line;
    EXPECT_FALSE(log_->contains("SECRET"));
    EXPECT_EQ(patients(), c.patients);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlainTextDrops,
    testing::Values(DropCase{"LinkToAnOrderFileElsewhere",
                             "shadow.line",
                             [](const fs::path& entry, const fs::path& elsewhere) {
                                 writeBytes(elsewhere / "secret.line", orderLine("NEW", "SECRET", "Secret^Sam", "S1"));
                                 fs::create_symlink(elsewhere / "secret.line", entry);
                             },
                             "error",
                             "shadow_" + Stamp + ".line",
                             "WARN",
                             "Refused message file {file}: it is a symbolic link, which is not followed",
                             {}},
                    DropCase{"SparseFileOverMaxFileSize",
                             "big.line",
                             [](const fs::path& entry, const fs::path&) {
                                 const fs::path hidden = entry.parent_path() / ".big.line";
                                 writeBytes(hidden, orderLine("NEW", "SECRET", "Secret^Sam", "S1"));
                                 fs::resize_file(hidden, std::uint64_t{1} << 30);
                                 fs::rename(hidden, entry);
                             },
                             "error",
                             "big_" + Stamp + ".line",
                             "ERROR",
                             "Refused message file {file}: its size of 1073741824 bytes exceeds the limit of 4096 KiB "
                             "(maxFileSize)",
                             {}},
                    DropCase{"NameTooLongForItsStamp",
                             LongStem + ".line",
                             [](const fs::path& entry, const fs::path&) {
                                 dropFile(entry, orderLine("NEW", "P1", "Doe^Jane", "A1"));
                             },
                             // 255 bytes: 230 of the stem (a character is not cut in two),
                             // "_", the stamp and the extension.
                             "done",
                             LongStem.substr(0, 230) + "_" + Stamp + ".line",
                             "INFO",
                             "Moved message file: {file} to: {inDir}/done",
                             {{"P1"}}}),
    [](const testing::TestParamInfo<DropCase>& info) { return info.param.name; });

}  // namespace
