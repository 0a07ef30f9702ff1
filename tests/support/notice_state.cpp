/*
 * Resets the notice module's process-wide state both when a test's scope opens and when it closes.
 */
#include "support/notice_state.hpp"

#include "notices.hpp"

namespace kestrimond::testing {

ScopedNoticeState::ScopedNoticeState()
{
    reset_notice_state_for_tests();
}

ScopedNoticeState::~ScopedNoticeState()
{
    reset_notice_state_for_tests();
}

} // namespace kestrimond::testing
