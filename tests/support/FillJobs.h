#pragma once

// Fills worklist.db quickly, for benchmarks and tests that need thousands of
// jobs: the statements the job store's insert would run for each job, many
// jobs to a transaction instead of one each. Not timed by the benchmarks;
// only what they measure afterwards is.

#include "database/JobSettings.h"
#include "database/WorklistJob.h"
#include "database/WorklistJobStore.h"
#include "database/wlDatasourceSqlite.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace testing_support {

// Adds the jobs makeJob(first) .. makeJob(last - 1), in transactions of 1,000
// jobs; throws std::runtime_error when one fails.
inline void fillJobs(const std::filesystem::path& file, const Database::JobSettings& settings, int first, int last,
                     const std::function<Database::WorklistJob(int)>& makeJob) {
    Database::wlDatasourceSqlite source("fill", file);
    Database::WorklistJobStore store(&source, settings);
    if (source.open(false).bad()) throw std::runtime_error("cannot open worklist.db");
    for (int batch = first; batch < last; batch += 1000) {
        const OFCondition result = source.runTransaction([&] {
            for (int n = batch; n < std::min(batch + 1000, last); ++n) {
                Database::WorklistJob job = makeJob(n);
                job.setDefaults(settings);
                Database::WorklistJobStore::Statements statements;
                OFCondition condition = store.produceInsertStatements(job, statements);
                if (condition.good()) condition = source.runStatements(statements);
                if (condition.bad()) return condition;
            }
            return OFCondition(EC_Normal);
        });
        if (result.bad()) throw std::runtime_error(std::string("cannot fill worklist.db: ") + result.text());
    }
    (void)source.close();
}

}  // namespace testing_support
