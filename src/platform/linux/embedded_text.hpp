#pragma once

#include <expected>
#include <string>

#include "platform/embedded_file.hpp"

namespace kestrimond {

// An embedded file's whole text, unpacked from its gzip form when it is stored so. Fails with
// "cannot be unpacked" when the stored bytes are not a valid gzip stream.
std::expected<std::string, std::string> embedded_file_text(const EmbeddedFile& file);

} // namespace kestrimond
