/*
 * Runs the attribute dictionary and job ID generation from eight threads at once. One test has
 * each thread take the dictionary's single instance on first use and look names and tags up in a
 * loop, then checks that all threads saw one address. The other fixes the clock to one millisecond
 * and checks that 400 jobs made across the threads never draw the same procedure or step ID.
 */
#include "database/AttributeDictionary.h"
#include "database/TimeBasedId.h"
#include "database/WorklistJob.h"

#include "JobTestSupport.h"

#include "platform/Clock.h"
#include "support/LocalTime.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Database::AttributeDictionary;

constexpr int threadCount = 8;

TEST(ConcurrentDictionary, FirstCallsShareOneDictionaryAndLookUpsRunTogether) {
    // There is one slot per thread, and each slot is written only by its own thread, so the vector
    // needs no lock.
    std::vector<const AttributeDictionary*> seen(threadCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&seen, i] {
            const AttributeDictionary& dictionary = AttributeDictionary::instance();
            seen[i] = &dictionary;
            for (int n = 0; n < 200; ++n) {
                std::string relation;
                std::string attribute;
                dictionary.findAttribute(DCM_PatientID, database_test::noSequence, relation, attribute,
                                         AttributeDictionary::Worklist);
                DcmTagKey tag;
                DcmTagKey sequence;
                dictionary.findTag("protocol_codes", "code_value", tag, sequence,
                                   AttributeDictionary::PerformedProcedureStep);
                // A lookup that answers otherwise ends this thread's loop early.
                if (relation != "patients" || sequence != DCM_PerformedProtocolCodeSequence) return;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const AttributeDictionary* dictionary : seen) EXPECT_EQ(dictionary, &AttributeDictionary::instance());
}

// Jobs made on several threads in the same millisecond.
class ConcurrentJobs : public database_test::JobTest {};

TEST_F(ConcurrentJobs, NeverShareAGeneratedId) {
    // Every job reads the same fixed instant, so the distinct counts below cannot rely on the
    // clock moving between jobs.
    platform::ScopedClock clock([] { return testing_support::localTime(2024, 3, 5, 8, 30, 15, 123); });
    constexpr int jobsPerThread = 50;
    std::vector<std::vector<std::string>> procedureIds(threadCount);
    std::vector<std::vector<std::string>> stepIds(threadCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < jobsPerThread; ++n) {
                Database::WorklistJob job = newJob("J");
                // Given, so that only the IDs are drawn.
                job.insertAttribute(database_test::noSequence, DCM_AccessionNumber, "A1");
                job.insertAttribute(database_test::noSequence, DCM_StudyInstanceUID, "1.2.3");
                // Fills in defaults, among them the procedure and step IDs read back next.
                job.setDefaults(settings_);
                procedureIds[i].push_back(job.generatedProcedureId());
                stepIds[i].push_back(job.generatedProcedureStepId());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    // Merging into sets collapses duplicates, so a size below 400 means some ID was drawn twice.
    std::set<std::string> procedures;
    std::set<std::string> steps;
    for (int i = 0; i < threadCount; ++i) {
        procedures.insert(procedureIds[i].begin(), procedureIds[i].end());
        steps.insert(stepIds[i].begin(), stepIds[i].end());
    }
    EXPECT_EQ(procedures.size(), std::size_t{threadCount * jobsPerThread});
    EXPECT_EQ(steps.size(), std::size_t{threadCount * jobsPerThread});
    // This exact procedure ID must be among those drawn, and only once.
    EXPECT_EQ(procedures.count("243583015123"), 1u);
}

}  // namespace
