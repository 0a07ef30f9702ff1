#include "platform/page_bridge.hpp"

#include <fmt/format.h>

namespace kestrimond {

std::string command_not_found_error(std::string_view command)
{
    return fmt::format("command {} not found", command);
}

std::string missing_argument_error(std::string_view command, std::string_view key)
{
    return fmt::format(
        "invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command, key);
}

std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view expected)
{
    return fmt::format("invalid args `{}` for command `{}`: expected {}", key, command, expected);
}

std::string permission_error(std::string_view operation)
{
    return fmt::format(
        "{} not allowed: the application configuration does not grant it to the page", operation);
}

std::string command_dropped_error(std::string_view command)
{
    return fmt::format("command {} ended without an answer", command);
}

} // namespace kestrimond
