#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrimond {

// What the frame hands the program for every command the page calls by name.

// The one answer of a command call: its JSON result, or its error text (the page's rejection value). Object
// keys go out in the result's own order: maps are built sorted, records keep their field order.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
// The reply channel of one call. It may be called from any thread; only the first answer counts. A call
// whose reply channel is dropped unanswered is rejected with command_dropped_error.
using CommandReply = std::function<void(CommandResult)>;
// Receives every page call whose name is not a frame operation, on the main thread.
using CommandHandler = std::function<void(std::string name, nlohmann::json args, CommandReply reply)>;

// The frame's error texts.
// A name that no command answers to.
std::string command_not_found_error(std::string_view command);
// A required argument that is missing, or not of the expected JSON type.
std::string missing_argument_error(std::string_view command, std::string_view key);
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view expected);
// A frame operation that the application configuration does not grant to the page.
std::string permission_error(std::string_view operation);
// A command that dropped its reply channel without answering.
std::string command_dropped_error(std::string_view command);

} // namespace kestrimond
