// The back-off of the HL7 queue's storage retries: the pause before each
// attempt after a failure.

#include "intake/hl7/RetryBackoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

struct BackoffCase {
    std::string name;
    milliseconds first;
    milliseconds limit;
    // 'f' an attempt failed, 's' an attempt stored its messages.
    std::string attempts;
    // The pause at the start, then after each attempt, in milliseconds.
    std::vector<long> pauses;

    friend void PrintTo(const BackoffCase& c, std::ostream* out) { *out << c.name; }
};

class RetryBackoffTable : public testing::TestWithParam<BackoffCase> {};

TEST_P(RetryBackoffTable, GivesEachPause) {
    const BackoffCase& c = GetParam();
    RetryBackoff backoff(c.first, c.limit);
    std::vector<long> pauses{static_cast<long>(backoff.pause().count())};
    for (const char attempt : c.attempts) {
        if (attempt == 'f') {
            backoff.grow();
        } else {
            backoff.reset();
        }
        pauses.push_back(static_cast<long>(backoff.pause().count()));
    }
    EXPECT_EQ(pauses, c.pauses);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RetryBackoffTable,
    testing::Values(
        // The queue's own: 1 s doubling up to a minute.
        BackoffCase{"DoublesUpToTheLimit",
                    milliseconds(1000),
                    milliseconds(60000),
                    "fffffff",
                    {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}},
        BackoffCase{
            "StartsAgainAtTheFirstPauseAfterAStore", milliseconds(1), milliseconds(4), "fffsff", {1, 2, 4, 4, 1, 2, 4}},
        BackoffCase{"AZeroFirstPauseNeverGrows", milliseconds(0), milliseconds(1000), "fffs", {0, 0, 0, 0, 0}},
        BackoffCase{"ANegativeFirstPauseIsZero", milliseconds(-5), milliseconds(1000), "ff", {0, 0, 0}},
        BackoffCase{"ALimitBelowTheFirstPauseIsTheFirstPause",
                    milliseconds(300),
                    milliseconds(100),
                    "ffs",
                    {300, 300, 300, 300}},
        BackoffCase{"NoOverflowNearTheLargestLimit",
                    milliseconds(milliseconds::max().count() / 2 + 1),
                    milliseconds::max(),
                    "ff",
                    {milliseconds::max().count() / 2 + 1, milliseconds::max().count(), milliseconds::max().count()}}),
    [](const testing::TestParamInfo<BackoffCase>& info) { return info.param.name; });

}  // namespace
