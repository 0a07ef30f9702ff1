#pragma once

#include <string>
#include <utility>

#include "cloud.hpp"

namespace kestrimond::testing {

// Points the process-wide cloud base at `base` (a fake cloud's address) for the life of a test and puts
// the one it found back at its end. A test may call set_cloud_base meanwhile; the end restores all the same.
class ScopedCloudBase {
public:
    explicit ScopedCloudBase(std::string base)
        : previous_(cloud_base())
    {
        set_cloud_base(std::move(base));
    }
    ~ScopedCloudBase() { set_cloud_base(previous_); }
    ScopedCloudBase(const ScopedCloudBase&) = delete;
    ScopedCloudBase& operator=(const ScopedCloudBase&) = delete;

private:
    std::string previous_;
};

} // namespace kestrimond::testing
