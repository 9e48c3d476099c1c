// The MPPS N-CREATE, N-SET and N-GET path of the SCP over 127.0.0.1, with a
// modality written on DCMTK's DcmSCU (MppsScu) and the real providers on a
// worklist.db in a temporary workspace: the handlers, their responses and log
// lines, the observers, and the requests the handlers refuse without a
// response.

#include "DicomScpFixture.h"
#include "MppsDatasets.h"

#include "dicom/DimseStatus.h"
#include "dicom/wlProviderDicom.h"

#include "config/WellKnownPaths.h"
#include "database/JobStoreTestSupport.h"
#include "database/RawDatabase.h"
#include "database/WorklistJobStore.h"
#include "support/MppsScu.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmnet/diutil.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using dicom_test::DicomScpTest;
using dicom_test::itemsOf;
using dicom_test::mpps;
using testing::ElementsAre;
using testing::Pair;
using testing_support::MppsScu;
using testing_support::TestScu;

// Drives a running SCP through a test modality and checks each MPPS request three ways: the DIMSE
// status and echoed instance UID of the response, the rows left in worklist.db read back over a
// separate raw connection, and the log lines and observer calls the server produced.
// MppsScpTest::setUpServer must run before start(): it creates the schema, seeds the scheduled
// step, installs the three provider factories and the recording observer, and clears the log.
// Notifications is shared between the server's threads, which append through RecordingObserver,
// and the test thread, which reads copies. The parameterised suites cover ESC bytes under several
// character sets and the requests that end in an abort instead of a response.
constexpr const char* uid = "1.2.826.0.1.3680043.2.1143.20";

// What the observers were told, in order.
struct Notifications {
    // Guards calls; notify appends and seen copies under this lock, since the server's association
    // threads and the test thread touch it at once.
    std::mutex mutex;
    // One pair per observer call, in arrival order: the SOP instance UID and the created flag,
    // which the tests expect true after an N-CREATE and false after an N-SET.
    std::vector<std::pair<std::string, bool>> calls;

    // Returns a copy taken under the lock, so a matcher can inspect it while server threads may
    // still append.
    std::vector<std::pair<std::string, bool>> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Records every notification into a Notifications it refers to but does not own; the fixture's
// notifications_ is what it points at.
class RecordingObserver : public IMppsChangeObserver {
public:
    explicit RecordingObserver(Notifications& notifications) : notifications_(notifications) {}
    void notify(const std::string& sopInstanceUid, bool created) override {
        std::lock_guard lock(notifications_.mutex);
        notifications_.calls.emplace_back(sopInstanceUid, created);
    }

private:
    Notifications& notifications_;
};

class MppsScpTest : public DicomScpTest {
protected:
    // The configuration, a ready factory on a worklist.db holding the
    // scheduled step SPS1 of requested procedure RP1 (written directly, or
    // stored from the order asJob as the order intake stores it), and the
    // observer.
    void setUpServer(const std::optional<database_test::Order>& asJob = std::nullopt) {
        // The configuration comes first; the data directory is then created so that the schema
        // update can create the database file inside it.
        configure();
        std::filesystem::create_directories(getDataDirectory());
        // The schema must exist before either branch writes rows and before any provider is
        // created; a failure here ends setUpServer, not the test body.
        ASSERT_TRUE(factory_.updateDatabaseSchema().good());
        if (asJob) {
            // The order is stored as job J1 through the job store on its own datasource, so the
            // steps come from the intake path rather than from hand-written rows.
            auto source = Database::createDatasource("intake");
            Database::WorklistJobStore store(source.get(), database_test::testJobSettings());
            ASSERT_TRUE(store.insertJob(database_test::makeJob("J1", *asJob)));
        } else {
            // Every row uses p_id 1, so the foreign keys chain patient P1, request A1, procedure
            // RP1 and step SPS1; tests expect the link of a created step to point at this step 1.
            db().exec(
                "INSERT INTO patients (p_id, patient_id, name_dicom) VALUES (1, 'P1', 'Doe^Jane');"
                "INSERT INTO imaging_service_requests (p_id, patient_fk, accession_number) VALUES (1, 1, 'A1');"
                "INSERT INTO requested_procedures (p_id, imaging_service_request_fk, procedure_id) VALUES (1, 1, "
                "'RP1');"
                "INSERT INTO scheduled_procedure_steps (p_id, requested_procedure_fk, procedure_step_id, modality) "
                "VALUES (1, 1, 'SPS1', 'CT');");
        }
        // Each factory lambda casts the association id to the unsigned id the factory takes and
        // captures this, so factory_ must stay alive while the server can still create providers.
        scp_.findProviders = [this](int assocId) {
            return factory_.createFindProvider(static_cast<unsigned int>(assocId));
        };
        // The MPPS provider serves N-CREATE and N-SET; the retrieve provider below serves N-GET,
        // as the abort tests that install only one of them show.
        scp_.mppsProviders = [this](int assocId) {
            return factory_.createMppsProvider(static_cast<unsigned int>(assocId));
        };
        scp_.mppsRetrieveProviders = [this](int assocId) {
            return factory_.createMppsRetrieveProvider(static_cast<unsigned int>(assocId));
        };
        // The observer is owned by the SCP from here on and writes into this fixture's
        // notifications_.
        scp_.AddObserver(std::make_unique<RecordingObserver>(notifications_));
        // Clearing the log drops the setup's own messages, so counts such as one "Database opened
        // at" line cover only the test's traffic.
        log_->clear();
    }

    // Opened on first use, on a connection separate from the server's, so every read sees only
    // what the server has committed.
    database_test::RawDatabase& db() {
        if (!db_) db_ = std::make_unique<database_test::RawDatabase>(getDatabaseFile());
        return *db_;
    }

    // Uses EXPECT rather than ASSERT so a failed connection still returns the object; its later
    // requests then fail with a bad condition the tests report.
    std::unique_ptr<MppsScu> connect() {
        auto modality = std::make_unique<MppsScu>("REMOTEAE", "KRVN", port_);
        EXPECT_TRUE(modality->connect().good());
        return modality;
    }

    dicom_test::ReadyFactory factory_;
    Notifications notifications_;
    std::unique_ptr<database_test::RawDatabase> db_;
};

TEST_F(MppsScpTest, CreateThenCompleteIsStoredAndObserved) {
    setUpServer();
    start();
    auto modality = connect();

    // The default N-CREATE data set links the new step to the seeded one, which is what the
    // pps_has_sps row below checks.
    DcmDataset create = dicom_test::nCreateDataset();
    const MppsScu::Response created = modality->nCreate(uid, create);
    ASSERT_TRUE(created.condition.good()) << created.condition.text();
    EXPECT_EQ(created.status, DimseStatus::Success);
    EXPECT_EQ(created.affectedSopInstanceUid, uid);
    // The observers hear of it before the response leaves.
    EXPECT_THAT(notifications_.seen(), ElementsAre(Pair(uid, true)));
    // One link row whose step key is 1, i.e. SPS1 from setUpServer.
    EXPECT_THAT(db().rows("SELECT scheduled_procedure_step_fk FROM pps_has_sps"), ElementsAre(ElementsAre("1")));

    DcmDataset complete = dicom_test::nSetCompletedDataset();
    const MppsScu::Response set = modality->nSet(uid, complete);
    ASSERT_TRUE(set.condition.good()) << set.condition.text();
    EXPECT_EQ(set.status, DimseStatus::Success);
    EXPECT_EQ(set.affectedSopInstanceUid, uid);
    EXPECT_THAT(notifications_.seen(), ElementsAre(Pair(uid, true), Pair(uid, false)));
    // The end date and time come from the completed data set built by nSetCompletedDataset.
    EXPECT_THAT(db().rows("SELECT status, end_date, end_time FROM performed_procedure_steps"),
                ElementsAre(ElementsAre("COMPLETED", "20261213", "103000")));
    // The completed data set carries one series with one referenced image, hence a count of 1.
    EXPECT_EQ(db().value("SELECT COUNT(*) FROM referenced_image"), "1");
    // Releasing the association before stop() lets the server finish and log everything; the log
    // is inspected only after stop() returns.
    modality.reset();
    stop();

    // The prefix SCP-1 is the number of the first association; a second association logs as SCP-2.
    for (const char* line :
         {"SCP-1: Received N-CREATE Request", "SCP-1: Sending N-CREATE Response ...", "SCP-1: N-CREATE Response sent",
          "SCP-1: Received N-SET Request", "SCP-1: Sending N-SET Response ...", "SCP-1: N-SET Response sent"}) {
        EXPECT_TRUE(log_->hasLine("INFO", line)) << line;
    }
    EXPECT_TRUE(log_->hasLine("DEBUG", "SCP-1: N-CREATE message processed"));
    // The line ends in a newline because the request's identifiers are dumped after it.
    EXPECT_TRUE(log_->contains("SCP-1: N-CREATE Request Identifiers:\n", "DEBUG"));
    EXPECT_TRUE(log_->contains("SCP-1: Response \n", "DEBUG"));
}

// A modality reports step after step on one association: its requests are
// written on the connection of the MPPS writer, opened at the first and
// closed when no association needs it, and each is committed before its
// response.
TEST_F(MppsScpTest, TheRequestsOfAnAssociationShareOneConnection) {
    setUpServer();
    start();
    auto modality = connect();
    // The UID is spliced into the SQL text; reading through db() shows the committed status at the
    // moment of the call.
    const auto storedStatus = [this](const std::string& instance) {
        return db().value("SELECT status FROM performed_procedure_steps WHERE sop_instance_uid = '" + instance + "'");
    };

    // Two instances on the same association; each N-SET references its own series and image UIDs
    // (instance + ".1" and ".1.1"), so two performed_series rows result.
    for (const std::string instance : {uid, "1.2.826.0.1.3680043.2.1143.21"}) {
        DcmDataset create = dicom_test::nCreateDataset();
        EXPECT_EQ(modality->nCreate(instance, create).status, DimseStatus::Success);
        EXPECT_EQ(storedStatus(instance), "IN PROGRESS");
        DcmDataset complete = dicom_test::nSetCompletedDataset(instance + ".1", instance + ".1.1");
        EXPECT_EQ(modality->nSet(instance, complete).status, DimseStatus::Success);
        EXPECT_EQ(storedStatus(instance), "COMPLETED");
    }
    // One open across all four requests shows they share one connection, and it stays open while
    // the association lives.
    EXPECT_EQ(log_->countContaining("<MPPS>: Database opened at", "DEBUG"), 1u);
    EXPECT_EQ(log_->countContaining("<MPPS>: Database closed", "DEBUG"), 0u);
    // A provider is loaded per request: two instances times N-CREATE and N-SET gives 4.
    EXPECT_EQ(log_->countContaining("SCP-1: Data provider loaded", "DEBUG"), 4u);

    modality.reset();
    stop();
    // The connection closes once, after the association ended and stop() returned.
    EXPECT_EQ(log_->countContaining("<MPPS>: Database closed", "DEBUG"), 1u);
    EXPECT_EQ(db().value("SELECT COUNT(*) FROM performed_series"), "2");
}

TEST_F(MppsScpTest, ACreateWithoutUidIsAnsweredWithTheGeneratedOne) {
    setUpServer();
    start();
    auto modality = connect();
    DcmDataset create = dicom_test::nCreateDataset();
    // An empty instance UID asks the server to generate one and echo it as the affected SOP
    // instance UID.
    const MppsScu::Response created = modality->nCreate("", create);
    ASSERT_TRUE(created.condition.good()) << created.condition.text();
    EXPECT_EQ(created.status, DimseStatus::Success);
    // The program's own UID source: DCMTK's root for generated instances.
    EXPECT_EQ(created.affectedSopInstanceUid.rfind(SITE_INSTANCE_UID_ROOT ".", 0), 0u)
        << created.affectedSopInstanceUid;
    EXPECT_EQ(db().value("SELECT sop_instance_uid FROM performed_procedure_steps"), created.affectedSopInstanceUid);
    EXPECT_THAT(notifications_.seen(), ElementsAre(Pair(created.affectedSopInstanceUid, true)));
}

// The worklist's answer to P1's query: the step IDs of the pending
// responses, or nullopt when it answers 0xC000.
std::optional<std::vector<std::string>> worklistSteps(int port) {
    TestScu requester("REMOTEAE", "KRVN", port, 10);
    // Presentation context 1 carries the worklist C-FIND.
    requester.propose(1, dicom_test::worklistFind);
    EXPECT_TRUE(requester.connect().good());
    DcmDataset identifier;
    // Queries patient P1 and asks for the step ID and modality by sending them empty inside one
    // sequence item.
    identifier.putAndInsertString(DCM_PatientID, "P1");
    DcmItem& step = dicom_test::appendItem(identifier, DCM_ScheduledProcedureStepSequence);
    step.insertEmptyElement(DCM_ScheduledProcedureStepID);
    step.insertEmptyElement(DCM_Modality);
    DIC_US messageId = 0;
    EXPECT_TRUE(requester.find(1, identifier, messageId).good());
    std::vector<std::string> steps;
    // Each pending response carries one matching step; the first non-pending status ends the loop,
    // while a receive failure records a failure and returns what was collected so far.
    for (;;) {
        TestScu::FindResponse response;
        if (requester.receiveFindResponse(response).bad()) {
            ADD_FAILURE() << "no C-FIND response";
            return steps;
        }
        // Returns nullopt without releasing, so 0xC000 stays distinguishable from an empty but
        // successful answer.
        if (response.status == DimseStatus::UnableToProcess) return std::nullopt;
        if (!DimseStatus::isPending(response.status)) break;
        OFString id;
        // Searching into sub-items finds the step ID inside the returned sequence item; a missing
        // identifier gives an empty string.
        if (response.identifier) response.identifier->findAndGetOFString(DCM_ScheduledProcedureStepID, id, 0, true);
        steps.emplace_back(id.c_str());
    }
    EXPECT_TRUE(requester.release().good());
    return steps;
}

// A modality takes a step from the worklist, reports it in progress, and the
// step no longer answers the worklist; its completion is stored.
TEST_F(MppsScpTest, AStepReportedInProgressLeavesTheWorklist) {
    // A default order stored through the job store yields SPS1 of RP1, as the first query checks.
    setUpServer(database_test::Order{});
    start();
    const auto before = worklistSteps(port_);
    ASSERT_TRUE(before.has_value()) << "C-FIND answered 0xC000";
    EXPECT_THAT(*before, ElementsAre("SPS1"));

    auto modality = connect();
    DcmDataset create = dicom_test::nCreateDataset("SPS1", "RP1");
    EXPECT_EQ(modality->nCreate(uid, create).status, DimseStatus::Success);
    // Optional(IsEmpty()) requires a successful C-FIND with no pending responses, not a 0xC000
    // failure.
    EXPECT_THAT(worklistSteps(port_), testing::Optional(testing::IsEmpty()));

    DcmDataset complete = dicom_test::nSetCompletedDataset();
    EXPECT_EQ(modality->nSet(uid, complete).status, DimseStatus::Success);
    EXPECT_EQ(db().value("SELECT status FROM performed_procedure_steps"), "COMPLETED");
}

// A refused request is answered with the provider's status, tells no
// observer, and the association goes on.
TEST_F(MppsScpTest, ARefusedRequestIsAnsweredAndTheAssociationGoesOn) {
    setUpServer();
    start();
    auto modality = connect();
    DcmDataset completed = dicom_test::nCreateDataset();
    // An N-CREATE must report IN PROGRESS; COMPLETED is refused with InvalidAttributeValue.
    completed.putAndInsertString(DCM_PerformedProcedureStepStatus, "COMPLETED");
    const MppsScu::Response refused = modality->nCreate(uid, completed);
    ASSERT_TRUE(refused.condition.good()) << refused.condition.text();
    EXPECT_EQ(refused.status, DimseStatus::InvalidAttributeValue);

    DcmDataset unknown = dicom_test::nSetCompletedDataset();
    const MppsScu::Response noSuch = modality->nSet("1.2.3.4", unknown);
    ASSERT_TRUE(noSuch.condition.good()) << noSuch.condition.text();
    EXPECT_EQ(noSuch.status, DimseStatus::NoSuchSOPInstance);

    DcmDataset create = dicom_test::nCreateDataset();
    // The same UID now succeeds, which shows the refused N-CREATE stored nothing; only this create
    // reaches the observers.
    EXPECT_EQ(modality->nCreate(uid, create).status, DimseStatus::Success);
    EXPECT_THAT(notifications_.seen(), ElementsAre(Pair(uid, true)));
    modality.reset();
    stop();
    // The status text inside the parentheses is DCMTK's description of the N-CREATE status code.
    EXPECT_TRUE(log_->hasLine("ERROR", fmt::format("SCP-1: Cannot process N-CREATE message ({}): MPPS dataset is "
                                                   "not IN PROGRESS",
                                                   DU_ncreateStatusString(DimseStatus::InvalidAttributeValue))));
    EXPECT_TRUE(log_->hasLine("ERROR", fmt::format("SCP-1: Cannot process N-SET message ({}): No such SOP Instance",
                                                   DU_nsetStatusString(DimseStatus::NoSuchSOPInstance))));
}

// Two modalities that report one instance at the same moment: whichever
// comes second sees what the first stored.
TEST_F(MppsScpTest, OfTwoRequestsForOneInstanceTheSecondSeesTheFirst) {
    setUpServer();
    start();
    auto first = connect();
    auto second = connect();
    // Sends the same request on both associations at once, one from a second thread, and sorts the
    // two statuses so the check holds whichever request wins; Success is 0x0000 and so sorts
    // first.
    const auto both = [&](const std::function<MppsScu::Response(MppsScu&)>& request) {
        MppsScu::Response a;
        MppsScu::Response b;
        std::thread other([&] { b = request(*second); });
        a = request(*first);
        other.join();
        std::vector<std::uint16_t> statuses{a.status, b.status};
        std::sort(statuses.begin(), statuses.end());
        return statuses;
    };

    // The loser of the N-CREATE race finds the instance already stored and gets
    // DuplicateSOPInstance.
    EXPECT_THAT(both([](MppsScu& modality) {
                    DcmDataset create = dicom_test::nCreateDataset();
                    return modality.nCreate(uid, create);
                }),
                ElementsAre(DimseStatus::Success, DimseStatus::DuplicateSOPInstance));
    // The loser of the N-SET race finds the step already COMPLETED and is refused with
    // ProcessingFailure.
    EXPECT_THAT(both([](MppsScu& modality) {
                    DcmDataset complete = dicom_test::nSetCompletedDataset();
                    return modality.nSet(uid, complete);
                }),
                ElementsAre(DimseStatus::Success, DimseStatus::ProcessingFailure));
    // Only the winning N-SET stored its series.
    EXPECT_EQ(db().value("SELECT COUNT(*) FROM performed_series"), "1");
}

// Several modalities report at once, each on its association: the requests
// that meet in the writer share commits, and each modality finds its rows
// committed (on a connection of its own) when the response arrives.
TEST_F(MppsScpTest, ConcurrentModalitiesFindTheirStepsCommittedAtEachResponse) {
    setUpServer();
    constexpr int modalityCount = 4;
    constexpr int stepsEach = 5;
    // The recursive query adds steps 2 to 21, twenty in all (4 modalities times 5 steps), named
    // SPS2 to SPS21, all under requested procedure 1.
    db().exec(
        "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 21) "
        "INSERT INTO scheduled_procedure_steps (p_id, requested_procedure_fk, procedure_step_id, modality) "
        "SELECT i, 1, 'SPS' || i, 'CT' FROM n;");
    start();
    std::vector<std::unique_ptr<MppsScu>> modalities;
    for (int m = 0; m < modalityCount; ++m) modalities.push_back(connect());

    // What each modality saw, checked on the test's thread.
    struct Seen {
        std::vector<std::uint16_t> statuses;
        std::vector<std::string> storedAtResponse;
    };
    std::vector<Seen> seen(modalityCount);
    std::vector<std::thread> threads;
    for (int m = 0; m < modalityCount; ++m) {
        threads.emplace_back([&, m] {
            // Each thread reads through its own connection, so a status it sees right after a
            // response was committed by then.
            database_test::RawDatabase reader(getDatabaseFile());
            for (int s = 0; s < stepsEach; ++s) {
                // Gives each modality a disjoint block of steps: modality 1, step 0 gives 2 + 5 +
                // 0 = 7, instance UID suffix 107.
                const int step = 2 + m * stepsEach + s;
                const std::string instance = fmt::format("1.2.826.0.1.3680043.2.1143.{}", 100 + step);
                const std::string stored =
                    "SELECT status FROM performed_procedure_steps WHERE sop_instance_uid = '" + instance + "'";
                DcmDataset create = dicom_test::nCreateDataset(fmt::format("SPS{}", step));
                // seen[m] is written only by thread m and read only after the joins, so it needs
                // no lock.
                seen[m].statuses.push_back(modalities[m]->nCreate(instance, create).status);
                seen[m].storedAtResponse.push_back(reader.value(stored));
                DcmDataset complete = dicom_test::nSetCompletedDataset(instance + ".1", instance + ".1.1");
                seen[m].statuses.push_back(modalities[m]->nSet(instance, complete).status);
                seen[m].storedAtResponse.push_back(reader.value(stored));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int m = 0; m < modalityCount; ++m) {
        SCOPED_TRACE(m);
        // Ten requests per modality, each answered Success.
        EXPECT_EQ(seen[m].statuses, std::vector<std::uint16_t>(2 * stepsEach, DimseStatus::Success));
        std::vector<std::string> expected;
        for (int s = 0; s < stepsEach; ++s) {
            expected.emplace_back("IN PROGRESS");
            expected.emplace_back("COMPLETED");
        }
        // The status read right after each response must already be the one that response
        // reported.
        EXPECT_EQ(seen[m].storedAtResponse, expected);
    }
    // Twenty links and twenty series, one per step, and two notifications per step.
    EXPECT_EQ(db().value("SELECT COUNT(*) FROM pps_has_sps"), std::to_string(modalityCount * stepsEach));
    EXPECT_EQ(db().value("SELECT COUNT(*) FROM performed_series"), std::to_string(modalityCount * stepsEach));
    EXPECT_EQ(notifications_.seen().size(), 2u * modalityCount * stepsEach);
}

// Joins all values of the element with backslashes; an absent element leaves the string empty.
std::string valueOf(DcmItem& item, const DcmTagKey& tag) {
    OFString value;
    item.findAndGetOFStringArray(tag, value);
    return value.c_str();
}

// What an N-CREATE and an N-SET stored comes back to the modality, whole or
// in part; N-GET tells no observer.
TEST_F(MppsScpTest, GetReadsBackWhatCreateAndSetStored) {
    setUpServer();
    start();
    auto modality = connect();
    DcmDataset create = dicom_test::nCreateDataset();
    ASSERT_EQ(modality->nCreate(uid, create).status, DimseStatus::Success);
    DcmDataset complete =
        dicom_test::nSetCompletedDataset("1.2.826.0.1.3680043.2.1143.21", "1.2.826.0.1.3680043.2.1143.22");
    dicom_test::appendSeries(complete, "1.2.826.0.1.3680043.2.1143.23", "1.2.826.0.1.3680043.2.1143.24");
    ASSERT_EQ(modality->nSet(uid, complete).status, DimseStatus::Success);

    // No attribute list asks for every attribute the provider can return.
    const MppsScu::Response all = modality->nGet(uid);
    ASSERT_TRUE(all.condition.good()) << all.condition.text();
    EXPECT_EQ(all.status, DimseStatus::Success);
    EXPECT_EQ(all.affectedSopInstanceUid, uid);
    ASSERT_TRUE(all.dataset);
    EXPECT_EQ(valueOf(*all.dataset, DCM_PerformedProcedureStepStatus), "COMPLETED");
    EXPECT_EQ(valueOf(*all.dataset, DCM_PatientName), "Doe^Jane");
    // Only the presence of the study ID is checked, not its value.
    EXPECT_TRUE(all.dataset->tagExists(DCM_StudyID));
    // The two series come back in the order the N-SET sent them, each with its own image.
    const auto series = itemsOf(*all.dataset, DCM_PerformedSeriesSequence);
    ASSERT_EQ(series.size(), 2u);
    EXPECT_EQ(valueOf(*itemsOf(*series[0], DCM_ReferencedImageSequence).at(0), DCM_ReferencedSOPInstanceUID),
              "1.2.826.0.1.3680043.2.1143.22");
    EXPECT_EQ(valueOf(*itemsOf(*series[1], DCM_ReferencedImageSequence).at(0), DCM_ReferencedSOPInstanceUID),
              "1.2.826.0.1.3680043.2.1143.24");
    const auto steps = itemsOf(*all.dataset, DCM_ScheduledStepAttributesSequence);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(valueOf(*steps[0], DCM_ScheduledProcedureStepID), "SPS1");

    // A list limits the answer to the named attributes, so the data set holds exactly two
    // elements.
    const MppsScu::Response part = modality->nGet(uid, {DCM_PatientName, DCM_StudyDate});
    ASSERT_TRUE(part.condition.good()) << part.condition.text();
    EXPECT_EQ(part.status, DimseStatus::Success);
    ASSERT_TRUE(part.dataset);
    EXPECT_EQ(part.dataset->card(), 2u);
    EXPECT_EQ(valueOf(*part.dataset, DCM_PatientName), "Doe^Jane");
    // The study date is still returned, although the server warns that (0008,0020) is not
    // supported.
    EXPECT_TRUE(part.dataset->tagExists(DCM_StudyDate));
    // The two N-GETs added no notification to those of the N-CREATE and N-SET.
    EXPECT_THAT(notifications_.seen(), ElementsAre(Pair(uid, true), Pair(uid, false)));
    modality.reset();
    stop();

    for (const char* line :
         {"SCP-1: Received N-GET Request", "SCP-1: Sending N-GET Response ...", "SCP-1: N-GET Response sent"}) {
        EXPECT_TRUE(log_->hasLine("INFO", line)) << line;
    }
    EXPECT_TRUE(log_->hasLine("DEBUG", "SCP-1: N-GET message processed"));
    EXPECT_TRUE(log_->contains("Result Dataset: ", "DEBUG"));
    EXPECT_TRUE(log_->hasLine("WARN", "SCP-1: The DICOM tag (0008,0020) is not supported"));
}

// An N-GET the provider refuses is answered with its status and no data
// set; the association goes on.
TEST_F(MppsScpTest, ARefusedGetIsAnsweredAndTheAssociationGoesOn) {
    setUpServer();
    start();
    auto modality = connect();
    // An unknown UID is echoed back with NoSuchSOPInstance and no data set.
    const MppsScu::Response unknown = modality->nGet("1.2.3.4");
    ASSERT_TRUE(unknown.condition.good()) << unknown.condition.text();
    EXPECT_EQ(unknown.status, DimseStatus::NoSuchSOPInstance);
    EXPECT_EQ(unknown.affectedSopInstanceUid, "1.2.3.4");
    EXPECT_FALSE(unknown.dataset);
    // An empty UID is refused with a different status, InvalidObjectInstance.
    const MppsScu::Response empty = modality->nGet("");
    ASSERT_TRUE(empty.condition.good()) << empty.condition.text();
    EXPECT_EQ(empty.status, DimseStatus::InvalidObjectInstance);

    DcmDataset create = dicom_test::nCreateDataset();
    ASSERT_EQ(modality->nCreate(uid, create).status, DimseStatus::Success);
    // A valid N-GET after both refusals succeeds, so the association stayed usable.
    EXPECT_EQ(modality->nGet(uid, {DCM_PatientID}).status, DimseStatus::Success);
    modality.reset();
    stop();
    EXPECT_TRUE(log_->hasLine("ERROR", fmt::format("SCP-1: Cannot process N-GET messsage ({}): No such SOP instance",
                                                   DU_ngetStatusString(DimseStatus::NoSuchSOPInstance))));
}

// The bytes of tag in item as received; "<absent>" without the element.
std::string rawValue(DcmItem& item, const DcmTagKey& tag) {
    // Returns the stored bytes without any character set conversion; an element with an empty
    // value yields a null pointer and so an empty string.
    const char* bytes = nullptr;
    if (item.findAndGetString(tag, bytes).bad()) return "<absent>";
    return bytes != nullptr ? bytes : "";
}

// Whether a value of item, or of the items of its sequences, holds the byte
// ESC.
bool holdsEscape(DcmItem& item) {
    for (unsigned long i = 0; i < item.card(); ++i) {
        DcmElement* element = item.getElement(i);
        if (element->ident() == EVR_SQ) {
            for (DcmItem* nested : itemsOf(item, element->getTag())) {
                if (holdsEscape(*nested)) return true;
            }
            continue;
        }
        char* bytes = nullptr;
        Uint32 length = 0;
        if (element->getString(bytes, length).good() && bytes != nullptr &&
            std::memchr(bytes, '\x1B', length) != nullptr) {
            return true;
        }
    }
    return false;
}

// The warning expected once per N-GET that returns the description.
constexpr const char* escapeInDescription =
    "SCP-1: A stored value of PerformedProcedureStepDescription (0040,0254) holds the control character ESC, which "
    "is left out of this response";

// A modality's N-CREATE whose description holds an ESC in a character set
// without code extensions (or in none) is stored; its N-GET answers without
// the ESC, with one warning per request.
struct EscapeCase {
    const char* name;
    // A null character set makes the test remove (0008,0005) from the request.
    const char* characterSet;  // nullptr: the request has no (0008,0005)
};

// Lets gtest print a case by its name.
void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

class MppsEscapeTest : public MppsScpTest, public testing::WithParamInterface<EscapeCase> {};

TEST_P(MppsEscapeTest, AGetAnswersWithoutTheEscapeACreateBrought) {
    setUpServer();
    start();
    auto modality = connect();
    DcmDataset create = dicom_test::nCreateDataset();
    if (GetParam().characterSet != nullptr) {
        create.putAndInsertString(DCM_SpecificCharacterSet, GetParam().characterSet);
    } else {
        // remove hands back the detached element for the caller to delete.
        delete create.remove(DCM_SpecificCharacterSet);
    }
    // An ESC between "Desc" and "X"; the answers must give "DescX", with only that byte dropped.
    create.putAndInsertString(DCM_PerformedProcedureStepDescription, "Desc\x1BX");
    ASSERT_EQ(modality->nCreate(uid, create).status, DimseStatus::Success);

    // A full N-GET (empty list) and one naming the description each return it, so each logs one
    // warning: two in all.
    for (const std::vector<DcmTagKey>& attributes :
         {std::vector<DcmTagKey>{}, std::vector<DcmTagKey>{DCM_PerformedProcedureStepDescription}}) {
        SCOPED_TRACE(attributes.size());
        const MppsScu::Response answer = modality->nGet(uid, attributes);
        ASSERT_TRUE(answer.condition.good()) << answer.condition.text();
        EXPECT_EQ(answer.status, DimseStatus::Success);
        ASSERT_TRUE(answer.dataset);
        EXPECT_EQ(rawValue(*answer.dataset, DCM_PerformedProcedureStepDescription), "DescX");
        // Once the ESC is dropped, the answer names no character set.
        EXPECT_EQ(rawValue(*answer.dataset, DCM_SpecificCharacterSet), "<absent>");
        EXPECT_FALSE(holdsEscape(*answer.dataset));
    }
    modality.reset();
    stop();
    EXPECT_EQ(log_->countContaining(escapeInDescription, "WARN"), 2u);
}

// ISO_IR 100 and ISO_IR 192 are the DICOM terms for Latin-1 and UTF-8; neither uses ISO 2022 code
// extensions.
const EscapeCase escapeCases[] = {
    {"Latin1", "ISO_IR 100"},
    {"Utf8", "ISO_IR 192"},
    {"NoCharacterSet", nullptr},
};

// Test names come from the case names.
INSTANTIATE_TEST_SUITE_P(wlDicomScp, MppsEscapeTest, testing::ValuesIn(escapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain-text order keeps the JIS escape sequences of its file in the
// patient's name; the N-GET of an instance linked to its step answers the
// name without them, so that no modality reads the rest as JIS X 0208.
TEST_F(MppsScpTest, AGetAnswersALinkedPatientNameWithoutItsStoredEscapes) {
    database_test::Order order;
    // The stored name keeps ESC bytes from the order; the answer must drop each ESC byte and keep
    // every other byte as stored.
    order.patientName = "\x1B$B;3ED\x1B(B^Tarou";
    setUpServer(order);
    start();
    auto modality = connect();
    DcmDataset create = dicom_test::nCreateDataset("SPS1", "RP1");
    ASSERT_EQ(modality->nCreate(uid, create).status, DimseStatus::Success);

    const MppsScu::Response answer = modality->nGet(uid, {DCM_PatientName, DCM_PatientID});
    ASSERT_TRUE(answer.condition.good()) << answer.condition.text();
    EXPECT_EQ(answer.status, DimseStatus::Success);
    ASSERT_TRUE(answer.dataset);
    EXPECT_EQ(rawValue(*answer.dataset, DCM_PatientName), "$B;3ED(B^Tarou");
    EXPECT_EQ(rawValue(*answer.dataset, DCM_PatientID), "P1");
    EXPECT_EQ(rawValue(*answer.dataset, DCM_SpecificCharacterSet), "<absent>");
    EXPECT_FALSE(holdsEscape(*answer.dataset));
    modality.reset();
    stop();
    EXPECT_TRUE(log_->hasLine("WARN",
                              "SCP-1: A stored value of PatientName (0010,0010) holds the control character ESC, which "
                              "is left out of this response"));
}

// Kanji stay what they are: a description sent in JIS and a patient's name
// stored from an order come back as the same text, in a character set the
// answer names (the library's choice), without a warning.
TEST_F(MppsScpTest, AGetAnswersKanjiExactly) {
    const std::string yamada = "\xE5\xB1\xB1\xE7\x94\xB0";  // 山田
    database_test::Order order;
    order.patientName = yamada + "^\xE5\xA4\xAA\xE9\x83\x8E";  // 山田^太郎
    setUpServer(order);
    start();
    auto modality = connect();
    DcmDataset create = dicom_test::nCreateDataset("SPS1", "RP1");
    // The leading backslash makes the first value empty, i.e. the default repertoire, with JIS X
    // 0208 as the extension the ESC sequences switch to.
    create.putAndInsertString(DCM_SpecificCharacterSet, "\\ISO 2022 IR 87");
    // 山田 in JIS X 0208: ESC $ B (1B 24 42), the two kanji, ESC ( B (1B 28 42).
    create.putAndInsertString(DCM_PerformedProcedureStepDescription, "\x1B$B;3ED\x1B(B");
    ASSERT_EQ(modality->nCreate(uid, create).status, DimseStatus::Success);

    const MppsScu::Response answer = modality->nGet(uid, {DCM_PerformedProcedureStepDescription, DCM_PatientName});
    ASSERT_TRUE(answer.condition.good()) << answer.condition.text();
    EXPECT_EQ(answer.status, DimseStatus::Success);
    ASSERT_TRUE(answer.dataset);
    // The answer must name a character set, whichever one the library chose.
    EXPECT_NE(rawValue(*answer.dataset, DCM_SpecificCharacterSet), "<absent>");
    std::string description;
    std::string name;
    // Both values are compared with the UTF-8 bytes above, so the JIS description and the stored
    // name must read back as the same text.
    EXPECT_TRUE(
        wlProviderDicom::findAndGetString(*answer.dataset, DCM_PerformedProcedureStepDescription, description, false)
            .good());
    EXPECT_TRUE(wlProviderDicom::findAndGetString(*answer.dataset, DCM_PatientName, name, false).good());
    EXPECT_EQ(description, yamada);
    EXPECT_EQ(name, order.patientName);
    modality.reset();
    stop();
    // These ESCs belong to a declared ISO 2022 set, so none is reported as a stray control
    // character.
    EXPECT_EQ(log_->countContaining("holds the control character ESC", "WARN"), 0u);
}

// A data set that an N-GET-RQ announces is read and dropped; the request is
// answered.
TEST_F(MppsScpTest, ADatasetWithAGetIsDropped) {
    setUpServer();
    DcmDataset create = dicom_test::nCreateDataset();
    // The inner scope ends the first association before the raw requester connects, so the
    // requester's association logs as SCP-2.
    start();
    {
        auto modality = connect();
        ASSERT_EQ(modality->nCreate(uid, create).status, DimseStatus::Success);
    }
    TestScu requester("REMOTEAE", "KRVN", port_);
    requester.propose(1, mpps);
    ASSERT_TRUE(requester.connect().good());
    // Zero-initialised so that every field left unset is empty or zero; the UIDs are copied into
    // the message's fixed arrays.
    T_DIMSE_Message message{};
    message.CommandField = DIMSE_N_GET_RQ;
    message.msg.NGetRQ.MessageID = 1;
    std::strcpy(message.msg.NGetRQ.RequestedSOPClassUID, mpps);
    std::strcpy(message.msg.NGetRQ.RequestedSOPInstanceUID, uid);
    // The request announces a data set and sends one holding a patient name; the server must read
    // it, ignore it and still answer.
    message.msg.NGetRQ.DataSetType = DIMSE_DATASET_PRESENT;
    DcmDataset extra;
    extra.putAndInsertString(DCM_PatientName, "Doe^John");
    ASSERT_TRUE(requester.send(message, 1, &extra).good());
    // A good result means a response arrived rather than an abort.
    EXPECT_TRUE(requester.waitForNext().good());
    stop();
    EXPECT_TRUE(log_->hasLine("DEBUG", "SCP-2: N-GET Dataset received"));
    EXPECT_TRUE(log_->hasLine("INFO", "SCP-2: N-GET Response sent"));
}

// Before the database is ready an N-GET gets no response.
TEST_F(DicomScpTest, AGetBeforeTheDatabaseIsReadyAborts) {
    // No schema update is run, so the factory is not ready; only the N-GET provider is installed.
    configure();
    std::filesystem::create_directories(getDataDirectory());
    dicom_test::ReadyFactory factory;
    scp_.mppsRetrieveProviders = [&factory](int assocId) {
        return factory.createMppsRetrieveProvider(static_cast<unsigned int>(assocId));
    };
    start();
    MppsScu modality("REMOTEAE", "KRVN", port_);
    ASSERT_TRUE(modality.connect().good());
    // The server aborts instead of answering, and the modality sees the peer's abort.
    EXPECT_EQ(modality.nGet(uid).condition, DUL_PEERABORTEDASSOCIATION);
    stop();
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-1: No database handle, aborting"));
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-1: DIMSE Failure. Aborting association."));
}

// The requests that get no response: the association is aborted.
struct AbortCase {
    const char* name;
    // True sends an N-CREATE, false an N-SET.
    bool create;       // else N-SET
    bool withDataset;  // announced and sent
    bool factoryReady;
    // The ERROR line the server must log before it aborts.
    const char* errorLine;
};

void PrintTo(const AbortCase& c, std::ostream* os) {
    *os << c.name;
}

// Derives from DicomScpTest, not MppsScpTest, so no seeded database, observer or worklist is set
// up.
class MppsAbortTest : public DicomScpTest, public testing::WithParamInterface<AbortCase> {};

TEST_P(MppsAbortTest, AbortsWithoutResponse) {
    const AbortCase& c = GetParam();
    configure();
    std::filesystem::create_directories(getDataDirectory());
    dicom_test::ReadyFactory factory;
    // Only the cases that expect a ready database create the schema.
    if (c.factoryReady) {
        ASSERT_TRUE(factory.updateDatabaseSchema().good());
    }
    scp_.mppsProviders = [&factory](int assocId) {
        return factory.createMppsProvider(static_cast<unsigned int>(assocId));
    };
    start();

    TestScu requester("REMOTEAE", "KRVN", port_);
    requester.propose(1, mpps);
    ASSERT_TRUE(requester.connect().good());
    T_DIMSE_Message message{};
    // Announced as absent, the request carries no data set; announced as present, the
    // nCreateDataset data set follows the command.
    const T_DIMSE_DataSetType announced = c.withDataset ? DIMSE_DATASET_PRESENT : DIMSE_DATASET_NULL;
    if (c.create) {
        message.CommandField = DIMSE_N_CREATE_RQ;
        message.msg.NCreateRQ.MessageID = 1;
        // The N-CREATE names no instance, while the N-SET names uid.
        std::strcpy(message.msg.NCreateRQ.AffectedSOPClassUID, mpps);
        message.msg.NCreateRQ.DataSetType = announced;
    } else {
        message.CommandField = DIMSE_N_SET_RQ;
        message.msg.NSetRQ.MessageID = 1;
        std::strcpy(message.msg.NSetRQ.RequestedSOPClassUID, mpps);
        std::strcpy(message.msg.NSetRQ.RequestedSOPInstanceUID, uid);
        message.msg.NSetRQ.DataSetType = announced;
    }
    DcmDataset dataset = dicom_test::nCreateDataset();
    ASSERT_TRUE(requester.send(message, 1, c.withDataset ? &dataset : nullptr).good());
    EXPECT_EQ(requester.waitForNext(), DUL_PEERABORTEDASSOCIATION);
    stop();
    EXPECT_TRUE(log_->hasLine("ERROR", c.errorLine));
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-1: DIMSE Failure. Aborting association."));
}

// With the database ready, a request announcing no data set is aborted; without it, N-CREATE fails
// on the missing provider and N-SET on the missing database handle.
const AbortCase abortCases[] = {
    {"CreateWithoutDataset", true, false, true, "SCP-1: Received N-CREATE request but no dataset announced, aborting"},
    {"SetWithoutDataset", false, false, true, "SCP-1: Received N-SET request but no dataset announced, aborting"},
    {"CreateBeforeTheDatabaseIsReady", true, true, false, "SCP-1: No data provider, aborting"},
    {"SetBeforeTheDatabaseIsReady", false, true, false, "SCP-1: No database handle, aborting"},
};

INSTANTIATE_TEST_SUITE_P(wlDicomScp, MppsAbortTest, testing::ValuesIn(abortCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
