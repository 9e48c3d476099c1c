// The C-FIND path of the SCP over 127.0.0.1: the handler, DCMTK's C-FIND
// loop and the callback, against a provider scripted by the test, and the
// real provider's refusal of an invalid mask.

#include "DicomScpFixture.h"

#include "dicom/DimseStatus.h"
#include "dicom/WorklistFindService.h"
#include "dicom/wlDicomFindContext.h"

#include "server/wlProviderFactory.h"
#include "stdext/Condition.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmnet/diutil.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using dicom_test::DicomScpTest;
using dicom_test::verification;
using dicom_test::worklistFind;
using testing::ElementsAre;
using testing_support::TestScu;

// What the scripted provider does and what it saw. The provider runs on the
// association thread; the test reads what it saw under the lock.
struct Script {
    // The status startFind puts into the response; any value that is not pending makes startFind
    // return the "scripted refusal" condition instead of EC_Normal.
    std::uint16_t startStatus = DimseStatus::Pending;
    // nextResponse sends one dataset per name, then a Success status with no dataset, so n names
    // give n + 1 responses.
    std::vector<std::string> matches;  // patient names, sent in this order
    bool throwOnStart = false;
    // When set, startFind waits for it (the test's go) after telling started.
    std::optional<std::shared_future<void>> go;
    // Set by startFind only when go is set, so the test knows the provider is inside startFind
    // before it sends its cancel; a promise can be set only once, so one query per script.
    std::promise<void> started;

    std::mutex mutex;  // guards calls and entityTitle
    std::vector<std::string> calls;
    std::string entityTitle;

    // Called on the association thread, hence the lock; the test reads the list through seen.
    void record(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    // Returns a copy taken under the lock, so the test can compare it after stop without racing
    // the association thread.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// A provider with no data source that follows the script: startFind is called once per query,
// nextResponse until it returns nullptr, and cancelFind when the requester cancels.
class ScriptedProvider : public wlProviderDicomFind {
public:
    ScriptedProvider(int assocId, Script& script) : wlProviderDicomFind(assocId, {}, nullptr), script_(script) {}

    OFCondition startFind(const DcmDataset* requestIdentifiers, wlDimseStatus& status) override {
        {
            std::lock_guard lock(script_.mutex);
            // Records the calling entity's AE title as the service set it on the provider, so the
            // test can check it reached the provider.
            script_.entityTitle = entity().AETitle;
        }
        OFString name;
        if (requestIdentifiers != nullptr) {
            // The cast lets the non-const lookup run on the const request; a missing name leaves
            // name empty and records "startFind ".
            const_cast<DcmDataset*>(requestIdentifiers)->findAndGetOFString(DCM_PatientName, name);
        }
        script_.record("startFind " + std::string(name.c_str()));
        // The exception leaves startFind unanswered; AProviderExceptionEndsOnlyItsAssociation
        // expects a C000 response and an aborted association.
        if (script_.throwOnStart) throw std::runtime_error("scripted failure");
        // Tells the test it has started, then blocks until go; after 10 seconds without go it
        // throws, so a stuck test aborts the association instead of hanging.
        if (script_.go) {
            script_.started.set_value();
            if (script_.go->wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                throw std::runtime_error("the test never said go");
            }
        }
        status.status = script_.startStatus;
        // Only the 0xA900 refusal carries an error comment, in the same words the real provider
        // sends for an invalid mask.
        if (status.status == DimseStatus::IdentifierDoesNotMatchSOPClass) {
            DcmLongString comment(DCM_ErrorComment);
            comment.putString("Syntax error in 1 or more matching keys");
            (void)AddStatusDetail(status, &comment);
        }
        // Resets the position so a second query on the same provider starts again at the first
        // match.
        next_ = 0;
        return DimseStatus::isPending(status.status) ? EC_Normal : stdext::makeCondition("scripted refusal");
    }

    std::unique_ptr<DcmDataset> nextResponse(wlDimseStatus& status) override {
        script_.record("nextResponse");
        // Example with two matches: calls one and two return Doe^Jane and Doe^John as Pending,
        // call three finds next_ == 2 and returns nullptr with Success.
        if (next_ >= script_.matches.size()) {
            status.status = DimseStatus::Success;
            return nullptr;
        }
        auto response = std::make_unique<DcmDataset>();
        response->putAndInsertString(DCM_PatientName, script_.matches[next_++].c_str());
        status.status = DimseStatus::Pending;
        return response;
    }

    // Sets Cancel (0xFE00), which becomes the final response in place of further matches.
    void cancelFind(wlDimseStatus& status) override {
        script_.record("cancelFind");
        status.status = DimseStatus::Cancel;
    }

private:
    Script& script_;
    std::size_t next_ = 0;
};

class FindScpTest : public DicomScpTest {
protected:
    // The factory captures this and hands each provider a reference to script_, so the server must
    // be stopped before the fixture goes away; each test calls stop.
    void useScript() {
        scp_.findProviders = [this](int assocId) { return std::make_unique<ScriptedProvider>(assocId, script_); };
    }

    // Proposes worklist C-FIND on context 1 and verification on context 3; a later echo on context
    // 3 shows the association survived the query.
    std::unique_ptr<TestScu> connectFind() {
        auto requester = std::make_unique<TestScu>("REMOTEAE", "KRVN", port_, 10);
        requester->propose(1, worklistFind);
        requester->propose(3, verification);
        EXPECT_TRUE(requester->connect().good());
        return requester;
    }

    // An association (worklist context 1, verification 3) that has sent one
    // C-FIND-RQ with identifier; messageId receives its Message ID.
    std::unique_ptr<TestScu> sendQuery(DcmDataset identifier, DIC_US* messageId = nullptr) {
        auto requester = connectFind();
        DIC_US id = 0;
        EXPECT_TRUE(requester->find(1, identifier, id).good());
        if (messageId != nullptr) *messageId = id;
        return requester;
    }

    // A wildcard name and an empty PatientID as return key; ScriptedProvider records the mask,
    // giving "startFind Doe*".
    static DcmDataset query() {
        DcmDataset identifier;
        identifier.putAndInsertString(DCM_PatientName, "Doe*");
        identifier.insertEmptyElement(DCM_PatientID);
        return identifier;
    }

    // count is the response's position in the query, starting at 1, as the SCP numbers it in the
    // log.
    std::string statusLine(int count, std::uint16_t status) {
        return fmt::format("SCP-1: Find SCP Response {} [status: {}]", count, DU_cfindStatusString(status));
    }

    Script script_;
};

// Empty when the response has no status detail or the detail has no error comment.
std::string errorComment(const TestScu::FindResponse& response) {
    OFString comment;
    if (response.detail != nullptr) response.detail->findAndGetOFString(DCM_ErrorComment, comment);
    return comment.c_str();
}

std::string patientName(DcmDataset& identifier) {
    OFString name;
    identifier.findAndGetOFString(DCM_PatientName, name);
    return name.c_str();
}

TEST_F(FindScpTest, TwoMatchesGiveThreeResponses) {
    configure();
    script_.matches = {"Doe^Jane", "Doe^John"};
    useScript();
    start();
    auto requester = sendQuery(query());

    TestScu::FindResponse responses[3];
    for (auto& response : responses) ASSERT_TRUE(requester->receiveFindResponse(response).good());
    EXPECT_EQ(responses[0].status, DimseStatus::Pending);
    ASSERT_NE(responses[0].identifier, nullptr);
    EXPECT_EQ(patientName(*responses[0].identifier), "Doe^Jane");
    EXPECT_EQ(responses[1].status, DimseStatus::Pending);
    ASSERT_NE(responses[1].identifier, nullptr);
    EXPECT_EQ(patientName(*responses[1].identifier), "Doe^John");
    EXPECT_EQ(responses[2].status, DimseStatus::Success);
    EXPECT_EQ(responses[2].identifier, nullptr);
    // The association goes on.
    EXPECT_TRUE(requester->echo(3).good());
    EXPECT_TRUE(requester->release().good());
    stop();

    // Three nextResponse calls: the third returns nullptr and produces the Success response.
    EXPECT_THAT(script_.seen(), ElementsAre("startFind Doe*", "nextResponse", "nextResponse", "nextResponse"));
    EXPECT_EQ(script_.entityTitle, "REMOTEAE");
    // indexOf gives each line's position in the log, so the comparisons below check the order in
    // which the SCP logged them.
    const int received = dicom_test::indexOf(*log_, "INFO", "SCP-1: Received C-FIND Request");
    const int first = dicom_test::indexOf(*log_, "INFO", statusLine(1, DimseStatus::Pending));
    const int second = dicom_test::indexOf(*log_, "INFO", statusLine(2, DimseStatus::Pending));
    const int third = dicom_test::indexOf(*log_, "INFO", statusLine(3, DimseStatus::Success));
    const int sent = dicom_test::indexOf(*log_, "INFO", "SCP-1: C-FIND Response sent");
    EXPECT_GE(received, 0);
    EXPECT_LT(received, first);
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_LT(third, sent);
    EXPECT_TRUE(log_->contains("SCP-1: Find SCP Request Identifiers:\n", "DEBUG"));
    EXPECT_TRUE(log_->contains("SCP-1: Find SCP Response Identifiers:\n", "DEBUG"));
}

TEST_F(FindScpTest, ARefusedMaskGetsOneResponse) {
    configure();
    script_.startStatus = DimseStatus::IdentifierDoesNotMatchSOPClass;
    useScript();
    start();
    auto requester = sendQuery(query());

    TestScu::FindResponse response;
    ASSERT_TRUE(requester->receiveFindResponse(response).good());
    EXPECT_EQ(response.status, DimseStatus::IdentifierDoesNotMatchSOPClass);
    EXPECT_EQ(response.identifier, nullptr);
    EXPECT_EQ(errorComment(response), "Syntax error in 1 or more matching keys");
    EXPECT_TRUE(requester->echo(3).good());
    EXPECT_TRUE(requester->release().good());
    stop();

    // A refused start means the loop never asks for a response, so no nextResponse is recorded.
    EXPECT_THAT(script_.seen(), ElementsAre("startFind Doe*"));
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-1: Failed to get request result: scripted refusal"));
    EXPECT_TRUE(log_->hasLine("INFO", statusLine(1, DimseStatus::IdentifierDoesNotMatchSOPClass)));
    EXPECT_TRUE(log_->contains("SCP-1: Response status detail:\n", "DEBUG"));
}

TEST_F(FindScpTest, ACancelEndsWithFE00) {
    configure();
    script_.matches = {"Doe^Jane", "Doe^John", "Doe^Baby"};
    std::promise<void> go;
    script_.go = go.get_future().share();
    std::future<void> started = script_.started.get_future();
    useScript();
    start();
    DIC_US messageId = 0;
    auto requester = sendQuery(query(), &messageId);

    // The cancel is in the server's receive buffer before the first response
    // leaves, so the loop's check before the second response finds it.
    ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(requester->cancel(1, messageId).good());
    ASSERT_TRUE(requester->waitUntilDelivered());
    // go is given only after the cancel has reached the server, so exactly one Pending response
    // leaves before the cancel is seen.
    go.set_value();

    TestScu::FindResponse pending, cancelled;
    ASSERT_TRUE(requester->receiveFindResponse(pending).good());
    EXPECT_EQ(pending.status, DimseStatus::Pending);
    ASSERT_NE(pending.identifier, nullptr);
    ASSERT_TRUE(requester->receiveFindResponse(cancelled).good());
    EXPECT_EQ(cancelled.status, DimseStatus::Cancel);
    EXPECT_EQ(cancelled.identifier, nullptr);
    EXPECT_TRUE(requester->echo(3).good());
    EXPECT_TRUE(requester->release().good());
    stop();

    // The cancel takes the place of the second nextResponse, so the Cancel status is logged as
    // response 2.
    EXPECT_THAT(script_.seen(), ElementsAre("startFind Doe*", "nextResponse", "cancelFind"));
    EXPECT_TRUE(log_->hasLine("INFO", statusLine(2, DimseStatus::Cancel)));
}

TEST_F(FindScpTest, AProviderExceptionEndsOnlyItsAssociation) {
    configure();
    script_.throwOnStart = true;
    useScript();
    start();
    {
        auto requester = sendQuery(query());
        TestScu::FindResponse response;
        ASSERT_TRUE(requester->receiveFindResponse(response).good());
        EXPECT_EQ(response.status, DimseStatus::UnableToProcess);
        // The SCP answers C000 and then aborts, rather than releasing the association.
        EXPECT_EQ(requester->waitForNext(), DUL_PEERABORTEDASSOCIATION);
    }
    // The server goes on serving.
    auto next = connectFind();
    EXPECT_TRUE(next->echo(3).good());
    EXPECT_TRUE(next->release().good());
    stop();

    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-1: Exception in DcmBaseSCP::ProcessAssociation"));
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-1: scripted failure"));
    EXPECT_TRUE(log_->hasLine("INFO", statusLine(1, DimseStatus::UnableToProcess)));
}

// The provider factory makes nothing before the database is ready: the
// request is not answered and its association is aborted.
TEST_F(FindScpTest, BeforeTheDatabaseIsReadyTheAssociationIsAbortedUnanswered) {
    configure();
    // The schema was never created, so the factory is not ready and its createFindProvider gives
    // no provider.
    dicom_test::ReadyFactory factory;
    ASSERT_FALSE(factory.isReady());
    scp_.findProviders = [&factory](int assocId) {
        return factory.createFindProvider(static_cast<unsigned int>(assocId));
    };
    start();
    auto requester = sendQuery(query());
    EXPECT_EQ(requester->waitForNext(), DUL_PEERABORTEDASSOCIATION);
    stop();

    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-1: No data provider, aborting"));
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-1: DIMSE Failure. Aborting association."));
}

// The real provider refuses an invalid matching key before it queries: one
// 0xA900 response with the error comment.
TEST_F(FindScpTest, TheProviderRefusesAnInvalidBirthDate) {
    configure();
    createDirectories(getDataDirectory());
    dicom_test::ReadyFactory factory;
    // Creating the schema makes the factory ready, so queries reach the real provider and its data
    // source.
    ASSERT_TRUE(factory.updateDatabaseSchema().good());
    scp_.findProviders = [&factory](int assocId) {
        return factory.createFindProvider(static_cast<unsigned int>(assocId));
    };
    start();
    DcmDataset identifier = query();
    // A date with hyphens does not fit the eight-digit DA form, so the real provider refuses the
    // mask before it runs any query.
    identifier.putAndInsertString(DCM_PatientBirthDate, "1970-01-01");
    auto requester = sendQuery(identifier);

    TestScu::FindResponse response;
    ASSERT_TRUE(requester->receiveFindResponse(response).good());
    EXPECT_EQ(response.status, DimseStatus::IdentifierDoesNotMatchSOPClass);
    EXPECT_EQ(response.identifier, nullptr);
    EXPECT_EQ(errorComment(response), "Syntax error in 1 or more matching keys");
    EXPECT_TRUE(requester->release().good());
    stop();
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-1: Failed to get request result: invalid query search mask"));
}

// With no context the callback cannot reach a provider; it answers C000 and logs without an
// association number.
TEST(WorklistFindServiceCallback, WithoutContextAnswersC000) {
    testing_support::ScopedMemoryLog log;
    T_DIMSE_C_FindRSP response{};
    DcmDataset* identifiers = nullptr;
    DcmDataset* detail = nullptr;
    WorklistFindService::findCallback(nullptr, OFFalse, nullptr, nullptr, 1, &response, &identifiers, &detail);
    EXPECT_EQ(response.DimseStatus, DimseStatus::UnableToProcess);
    EXPECT_TRUE(log->hasLine("ERROR", "SCP: Failed to recover C-FIND context (internal error)"));
}

// The context's association ID 4 shows up as the "SCP-4" prefix of the log line; no identifier is
// returned.
TEST(WorklistFindServiceCallback, WithoutProviderAnswersC000) {
    testing_support::ScopedMemoryLog log;
    wlDicomFindContext context;
    context.associationId = 4;
    T_DIMSE_C_FindRSP response{};
    DcmDataset* identifiers = nullptr;
    DcmDataset* detail = nullptr;
    WorklistFindService::findCallback(&context, OFFalse, nullptr, nullptr, 1, &response, &identifiers, &detail);
    EXPECT_EQ(response.DimseStatus, DimseStatus::UnableToProcess);
    EXPECT_EQ(identifiers, nullptr);
    EXPECT_TRUE(log->hasLine("ERROR", "SCP-4: No data provider available"));
}

}  // namespace
