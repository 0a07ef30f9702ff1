#pragma once

namespace kestrimond::testing {

// Gives one test the notice module as a new process has it: no store loaded yet, so the first use reads
// "notices.json" from the test's data folder, and no application handle set. Its end does the same, so no
// store or handle of the test reaches the next test of the program.
class ScopedNoticeState {
public:
    ScopedNoticeState();
    ~ScopedNoticeState();
    ScopedNoticeState(const ScopedNoticeState&) = delete;
    ScopedNoticeState& operator=(const ScopedNoticeState&) = delete;
};

} // namespace kestrimond::testing
