// The MPPS writer with the providers of several associations on a real
// worklist.db: requests that meet in the writer share one transaction, a
// request that fails undoes only its own rows, and a group whose begin or
// commit fails fails all its requests while the next group works.

#include "MppsProviderFixture.h"

#include "database/DatasourceFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

using dicom_test::MppsProviderTest;
using dicom_test::nCreateDataset;
using dicom_test::nSetCompletedDataset;
using dicom_test::Outcome;
using dicom_test::uid;
using testing::ElementsAre;

constexpr const char* otherUid = "1.2.826.0.1.3680043.2.1143.11";
constexpr const char* refusedUid = "1.2.826.0.1.3680043.2.1143.12";

class MppsGroupWriterTest : public MppsProviderTest {
protected:
    ~MppsGroupWriterTest() override {
        for (std::thread& thread : threads_) thread.join();
    }

    // A request of its own that leads a group and holds its transaction open
    // until count more requests wait; they then join that transaction.
    // Returns once that request's work runs; its outcome comes in held_.
    void holdWriterUntilQueued(std::size_t count) {
        std::promise<void> running;
        std::future<void> started = running.get_future();
        std::promise<OFCondition> outcome;
        held_ = outcome.get_future();
        threads_.emplace_back([this, count, running = std::move(running), outcome = std::move(outcome)]() mutable {
            outcome.set_value(writer_->run([&](Database::wlDatasource&) {
                running.set_value();
                writer_->waitUntilQueued(count);
                return OFCondition(EC_Normal);
            }));
        });
        started.wait();
    }

    // The provider of association id makes its request on a thread of its own.
    std::future<Outcome> onAssociation(int id, std::function<Outcome(wlProviderDicomMPPS&)> request) {
        std::packaged_task<Outcome()> task([this, id, request = std::move(request)] {
            wlProviderDicomMPPS provider(id, wlProviderChecks{}, nullptr, writer_);
            return request(provider);
        });
        std::future<Outcome> outcome = task.get_future();
        threads_.emplace_back(std::move(task));
        return outcome;
    }

    static std::function<Outcome(wlProviderDicomMPPS&)> creating(const char* instance, const char* step) {
        return [instance, step](wlProviderDicomMPPS& provider) {
            return create(provider, nCreateDataset(step), instance);
        };
    }

    std::vector<std::thread> threads_;
    std::future<OFCondition> held_;
};

TEST_F(MppsGroupWriterTest, ARequestThatFailsInAGroupLeavesTheOthersCommitted) {
    createStored();
    db().exec(
        "CREATE TRIGGER refuse_one BEFORE INSERT ON performed_procedure_steps "
        "WHEN NEW.sop_instance_uid = '" +
        std::string(refusedUid) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    log_->clear();

    holdWriterUntilQueued(4);
    std::future<Outcome> created = onAssociation(1, creating(otherUid, "SPS2"));
    std::future<Outcome> refused = onAssociation(2, creating(refusedUid, "SPS3"));
    std::future<Outcome> duplicate = onAssociation(3, creating(uid, "SPS10"));
    std::future<Outcome> completed =
        onAssociation(4, [](wlProviderDicomMPPS& provider) { return set(provider, nSetCompletedDataset(), uid); });

    const Outcome c = created.get();
    EXPECT_TRUE(c.condition.good()) << c.condition.text();
    EXPECT_EQ(c.responseStatus, DimseStatus::Success);
    const Outcome r = refused.get();
    EXPECT_EQ(r.responseStatus, DimseStatus::ProcessingFailure);
    EXPECT_TRUE(log_->contains("SCP-2: Query failed (", "ERROR"));
    EXPECT_EQ(duplicate.get().responseStatus, DimseStatus::DuplicateSOPInstance);
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-3: Duplicate SOP Instance"));
    EXPECT_EQ(completed.get().responseStatus, DimseStatus::Success);
    EXPECT_TRUE(held_.get().good());

    EXPECT_THAT(rows("SELECT sop_instance_uid, status FROM performed_procedure_steps ORDER BY sop_instance_uid"),
                ElementsAre(ElementsAre(uid, "COMPLETED"), ElementsAre(otherUid, "IN PROGRESS")));
    EXPECT_THAT(rows("SELECT performed_procedure_step_fk, scheduled_procedure_step_fk FROM pps_has_sps "
                     "ORDER BY performed_procedure_step_fk"),
                ElementsAre(ElementsAre(uid, "1"), ElementsAre(otherUid, "2")));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM performed_series")[0][0], "1");
    // The failures were the requests' own: the connection stays.
    EXPECT_EQ(log_->countContaining("<MPPS>: Database closed", "DEBUG"), 0u);
}

// A commit that fails (here a deferred foreign key one request of the group
// breaks) fails every request of the group; the next group opens a fresh
// connection and works.
TEST_F(MppsGroupWriterTest, AFailedCommitFailsTheGroupAndTheNextGroupWorks) {
    db().exec(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (parent_id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);");
    const auto before = dump();
    log_->clear();

    holdWriterUntilQueued(3);
    std::future<Outcome> first = onAssociation(1, creating(uid, "SPS1"));
    std::future<Outcome> second = onAssociation(2, creating(otherUid, "SPS2"));
    std::promise<OFCondition> breaking;
    std::future<OFCondition> broken = breaking.get_future();
    threads_.emplace_back([this, breaking = std::move(breaking)]() mutable {
        breaking.set_value(writer_->run([](Database::wlDatasource& connection) {
            std::vector<Database::ResultRow> rows;
            return connection.query("INSERT INTO child (parent_id) VALUES (42);", rows);
        }));
    });

    for (auto* outcome : {&first, &second}) {
        const Outcome o = outcome->get();
        EXPECT_TRUE(o.condition.bad());
        EXPECT_EQ(o.status, DimseStatus::ProcessingFailure);
        EXPECT_EQ(o.responseStatus, DimseStatus::ProcessingFailure);
    }
    EXPECT_TRUE(broken.get().bad());
    EXPECT_TRUE(held_.get().bad());
    EXPECT_TRUE(log_->contains("SCP-1: Query failed (", "ERROR"));
    EXPECT_TRUE(log_->contains("SCP-2: Query failed (", "ERROR"));
    EXPECT_TRUE(log_->contains("<MPPS>: Cannot commit transaction : ", "ERROR"));
    EXPECT_EQ(log_->countContaining("<MPPS>: Database closed", "DEBUG"), 1u);
    EXPECT_EQ(dump(), before);

    const Outcome again = onAssociation(1, creating(uid, "SPS1")).get();
    EXPECT_TRUE(again.condition.good()) << again.condition.text();
    EXPECT_EQ(log_->countContaining("<MPPS>: Database opened at", "DEBUG"), 2u);
    EXPECT_THAT(rows("SELECT sop_instance_uid FROM performed_procedure_steps"), ElementsAre(ElementsAre(uid)));
}

// While another connection holds the file locked, the writer cannot begin:
// the requests fail as the database failing; once the lock is gone the next
// request works on a fresh connection.
TEST_F(MppsGroupWriterTest, AFailedBeginFailsTheRequestsAndTheNextGroupWorks) {
    writer_ = std::make_shared<MppsGroupWriter>(
        std::make_unique<Database::wlDatasourceSqlite>("MPPS", path_, database_test::impatient()));
    const auto before = dump();
    db().exec("BEGIN EXCLUSIVE;");
    log_->clear();

    std::future<Outcome> first = onAssociation(1, creating(uid, "SPS1"));
    std::future<Outcome> second = onAssociation(2, creating(otherUid, "SPS2"));
    for (auto* outcome : {&first, &second}) {
        const Outcome o = outcome->get();
        EXPECT_TRUE(o.condition.bad());
        EXPECT_EQ(o.responseStatus, DimseStatus::ProcessingFailure);
    }
    EXPECT_TRUE(log_->contains("SCP-1: Query failed (", "ERROR"));
    EXPECT_TRUE(log_->contains("SCP-2: Query failed (", "ERROR"));
    db().exec("COMMIT;");
    EXPECT_EQ(dump(), before);

    const Outcome again = onAssociation(1, creating(uid, "SPS1")).get();
    EXPECT_TRUE(again.condition.good()) << again.condition.text();
    EXPECT_THAT(rows("SELECT sop_instance_uid FROM performed_procedure_steps"), ElementsAre(ElementsAre(uid)));
}

// An exception of a request's work reaches that request's thread; the other
// requests of its group are committed.
TEST_F(MppsGroupWriterTest, AnExceptionReachesItsOwnRequestOnly) {
    holdWriterUntilQueued(2);
    std::future<Outcome> created = onAssociation(1, creating(uid, "SPS1"));
    std::promise<void> throwing;
    std::future<void> thrown = throwing.get_future();
    threads_.emplace_back([this, throwing = std::move(throwing)]() mutable {
        try {
            (void)writer_->run([](Database::wlDatasource& connection) -> OFCondition {
                std::vector<Database::ResultRow> rows;
                (void)connection.query("INSERT INTO patients (p_id, patient_id) VALUES (9, 'P9');", rows);
                throw std::runtime_error("work failed");
            });
            throwing.set_value();
        } catch (...) {
            throwing.set_exception(std::current_exception());
        }
    });

    EXPECT_THROW(thrown.get(), std::runtime_error);
    EXPECT_TRUE(held_.get().good());
    EXPECT_TRUE(created.get().condition.good());
    EXPECT_THAT(rows("SELECT sop_instance_uid FROM performed_procedure_steps"), ElementsAre(ElementsAre(uid)));
    EXPECT_TRUE(rows("SELECT * FROM patients WHERE p_id = 9").empty());
}

}  // namespace
