#pragma once

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

#include <memory>

namespace testing_support {

// The QCoreApplication that the program's service host makes, for tests of
// code that runs Qt event loops on threads of its own. Made on the main
// thread before the first test and destroyed after the last.
class QtApplicationEnvironment : public testing::Environment {
public:
    void SetUp() override { application_ = std::make_unique<QCoreApplication>(argc_, argv_); }
    void TearDown() override { application_.reset(); }

private:
    int argc_ = 1;
    char name_[5] = "test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> application_;
};

// Registers the environment once per executable: include this header in one
// source file of the test executable and add
//   static const auto* const qtApplication = testing_support::addQtApplication();
inline testing::Environment* addQtApplication() {
    return testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);
}

}  // namespace testing_support
