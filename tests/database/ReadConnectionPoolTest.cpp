// Read connections kept between clients, on a real SQLite file written by
// other connections beside them.

#include "database/ReadConnectionPool.h"

#include "DatasourceFixture.h"
#include "RawDatabase.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Database::ReadConnectionPool;
using Database::ResultRow;
using Database::wlDatasource;

class ReadConnectionPoolTest : public database_test::DatasourceFixture {
protected:
    ReadConnectionPoolTest() { database_test::RawDatabase(path_).exec("CREATE TABLE notes (text TEXT);"); }

    // A pool whose connections are counted as they are made, each to the
    // file newConnectionsTo_ names then.
    std::unique_ptr<ReadConnectionPool> makePool(std::size_t capacity) {
        return std::make_unique<ReadConnectionPool>(
            [this](const std::string& client) {
                ++made_;
                return std::make_unique<Database::wlDatasourceSqlite>(client, newConnectionsTo_);
            },
            capacity);
    }

    // The texts of the notes, read on the data source opened read-only.
    static std::vector<std::string> notes(wlDatasource& source) {
        EXPECT_TRUE(source.open(true).good());
        std::vector<ResultRow> rows;
        EXPECT_TRUE(source.query("SELECT text FROM notes ORDER BY text;", rows).good());
        std::vector<std::string> texts;
        for (const ResultRow& row : rows) texts.push_back(row.at(0).value);
        return texts;
    }

    // Writes a note through a connection of its own that waits for no lock:
    // true when it could.
    bool writeNote(const std::string& text) {
        auto writer = makeSource("writer", database_test::impatient());
        if (writer->open(false).bad()) return false;
        return writer->executeTransaction({"INSERT INTO notes (text) VALUES ('" + text + "');"}).good();
    }

    const std::string location_ = path_.string();
    std::filesystem::path newConnectionsTo_ = path_;
    int made_ = 0;
};

TEST_F(ReadConnectionPoolTest, TheNextLeaseReadsOnTheKeptConnectionWhatOthersWrote) {
    auto pool = makePool(2);
    {
        auto first = pool->lease("1", location_);
        EXPECT_TRUE(notes(*first).empty());
        EXPECT_TRUE(first->close().good());
        EXPECT_FALSE(first->isOpen());
        // The client is done with it but holds it: writers get in.
        EXPECT_TRUE(writeNote("a"));
    }
    EXPECT_EQ(pool->idleCount(), 1u);
    EXPECT_TRUE(writeNote("b"));

    auto second = pool->lease("2", location_);
    EXPECT_EQ(notes(*second), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(made_, 1);
    EXPECT_EQ(second->clientName(), "2");
    // Closed for its client, it reads nothing more.
    EXPECT_TRUE(second->close().good());
    std::vector<ResultRow> rows;
    EXPECT_STREQ(second->query("SELECT text FROM notes;", rows).text(), Database::DatasourceError::NotOpen);
}

// A failure leaves the connection in a state nobody checked: it is closed,
// and the next client gets a new one.
TEST_F(ReadConnectionPoolTest, AConnectionOnWhichSomethingFailedIsNotHandedOutAgain) {
    auto pool = makePool(2);
    {
        auto failing = pool->lease("1", location_);
        ASSERT_TRUE(failing->open(true).good());
        std::vector<ResultRow> rows;
        EXPECT_TRUE(failing->query("SELECT text FROM missing;", rows).bad());
        EXPECT_FALSE(failing->lastErrorText().empty());
    }
    EXPECT_EQ(pool->idleCount(), 0u);
    {
        auto throwing = pool->lease("2", location_);
        EXPECT_EQ(made_, 2);
        ASSERT_TRUE(writeNote("a"));
        ASSERT_TRUE(throwing->open(true).good());
        EXPECT_THROW((void)throwing->queryEach("SELECT text FROM notes;",
                                               [](const ResultRow&) -> bool { throw std::runtime_error("reader"); }),
                     std::runtime_error);
    }
    EXPECT_EQ(pool->idleCount(), 0u);
    // One opened read-write is not kept either.
    {
        auto writing = pool->lease("3", location_);
        ASSERT_TRUE(writing->open(false).good());
    }
    EXPECT_EQ(pool->idleCount(), 0u);

    auto next = pool->lease("4", location_);
    EXPECT_EQ(notes(*next), std::vector<std::string>{"a"});
    EXPECT_EQ(made_, 4);
}

TEST_F(ReadConnectionPoolTest, EachLeaseHasItsOwnConnectionAndAtMostCapacityAreKept) {
    auto pool = makePool(2);
    {
        std::vector<std::unique_ptr<wlDatasource>> leases;
        for (const char* client : {"1", "2", "3"}) {
            leases.push_back(pool->lease(client, location_));
            EXPECT_TRUE(notes(*leases.back()).empty());
        }
        EXPECT_EQ(made_, 3);
    }
    EXPECT_EQ(pool->idleCount(), 2u);
    {
        auto first = pool->lease("4", location_);
        auto second = pool->lease("5", location_);
        EXPECT_EQ(made_, 3);
    }
    pool->closeIdle();
    EXPECT_EQ(pool->idleCount(), 0u);
    auto after = pool->lease("6", location_);
    EXPECT_EQ(made_, 4);
}

// The program's database file moved (another workspace): connections to the
// old one are closed, not handed out.
TEST_F(ReadConnectionPoolTest, ConnectionsToAnotherFileAreNotHandedOut) {
    auto pool = makePool(2);
    (void)notes(*pool->lease("1", location_));
    ASSERT_EQ(pool->idleCount(), 1u);
    (void)notes(*pool->lease("2", location_ + ".elsewhere"));
    EXPECT_EQ(made_, 2);
    EXPECT_EQ(pool->idleCount(), 1u);
    (void)notes(*pool->lease("3", location_ + ".elsewhere"));
    EXPECT_EQ(made_, 2);
}

// A lease to the old file that was still out when the pool switched: when it
// ends, its connection is closed, never handed to a lease for the new file.
TEST_F(ReadConnectionPoolTest, ALeaseToAFileSwitchedAwayFromIsNotKeptWhenItEnds) {
    const std::filesystem::path elsewhere = dir_ / "elsewhere.db";
    database_test::RawDatabase(elsewhere).exec(
        "CREATE TABLE notes (text TEXT); INSERT INTO notes (text) VALUES ('elsewhere');");
    auto pool = makePool(2);
    auto old = pool->lease("1", location_);
    EXPECT_TRUE(notes(*old).empty());
    newConnectionsTo_ = elsewhere;
    (void)notes(*pool->lease("2", elsewhere.string()));
    ASSERT_EQ(pool->idleCount(), 1u);
    old.reset();
    EXPECT_EQ(pool->idleCount(), 1u);

    // Two at once: the one kept connection and a new one, both to the new file.
    auto first = pool->lease("3", elsewhere.string());
    auto second = pool->lease("4", elsewhere.string());
    EXPECT_EQ(notes(*first), std::vector<std::string>{"elsewhere"});
    EXPECT_EQ(notes(*second), std::vector<std::string>{"elsewhere"});
    EXPECT_EQ(made_, 3);
}

}  // namespace
