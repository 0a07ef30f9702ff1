#include "support/wait.hpp"

#include <thread>

#include <glib.h>

namespace kestrimond::testing {

namespace {

constexpr auto POLL_PERIOD = std::chrono::milliseconds(5);

} // namespace

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= give_up)
            return false;
        std::this_thread::sleep_for(POLL_PERIOD);
    }
    return true;
}

bool eventually_pumping(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= give_up)
            return false;
        // Dispatch what is ready, then block briefly for the next source instead of spinning.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(POLL_PERIOD);
    }
    return true;
}

} // namespace kestrimond::testing
