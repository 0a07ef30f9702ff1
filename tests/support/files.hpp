#pragma once

#include <filesystem>
#include <string>

namespace kestrimond::testing {

// Test fixtures' file access, outside the agent's own writer: whole files as bytes.

// The file's bytes; empty when it is missing or cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes `content` as the whole file, creating its folder; throws when it cannot.
void write_file(const std::filesystem::path& path, const std::string& content);

} // namespace kestrimond::testing
