#include "support/uuid.hpp"

#include <array>
#include <cstddef>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/desktop.hpp"

namespace kestrimond {

std::string new_uuid_v4()
{
    std::array<std::byte, 16> bytes {};
    if (auto filled = desktop_system().random_bytes(bytes); !filled) {
        // Without a working random source no device id can be made; this cannot happen on a sane system.
        fmt::print(stderr, "No random source: {}\n", filled.error());
        std::abort();
    }
    bytes[6] = (bytes[6] & std::byte {0x0F}) | std::byte {0x40}; // version 4
    bytes[8] = (bytes[8] & std::byte {0x3F}) | std::byte {0x80}; // variant 10
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out += fmt::format("{:02x}", std::to_integer<unsigned>(bytes[i]));
    }
    return out;
}

} // namespace kestrimond
