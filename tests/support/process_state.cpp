#include "support/process_state.hpp"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace kestrimond::testing {

ScopedEnvironmentVariable::ScopedEnvironmentVariable(
    std::string name, const std::optional<std::string>& value)
    : name_(std::move(name))
{
    if (const char* old = std::getenv(name_.c_str()))
        old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

namespace {

// In the child: runs `body`, writes its failed expectations to standard error and ends the process, with 0
// when there were none.
[[noreturn]] void run_and_exit(const std::function<void()>& body)
{
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        body();
    }
    bool failed = false;
    for (int i = 0; i < results.size(); ++i) {
        const auto& result = results.GetTestPartResult(i);
        if (!result.failed())
            continue;
        failed = true;
        std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
            result.line_number(), result.message());
    }
    std::fflush(stderr);
    std::_Exit(failed ? 1 : 0);
}

} // namespace

void expect_in_own_process(const std::function<void()>& body)
{
    // The child is this program started afresh (not a fork of a process whose threads are gone), and runs
    // the calling test up to this point.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_and_exit(body), ::testing::ExitedWithCode(0), "");
}

} // namespace kestrimond::testing
