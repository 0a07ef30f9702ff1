#pragma once

#include <utility>

namespace kestrimond::testing {

// Changes a process-wide setting through its own getter and setter (the cloud's base address, the update
// key, ...) for the life of a test, then puts back the value it had: the cases of a test program run in one
// process and must not see each other's settings.
template <class Value> class ScopedSetting {
public:
    ScopedSetting(Value (*get)(), void (*set)(Value), Value value)
        : set_(set)
        , previous_(get())
    {
        set_(std::move(value));
    }
    ~ScopedSetting() { set_(std::move(previous_)); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    void (*set_)(Value);
    Value previous_;
};

} // namespace kestrimond::testing
