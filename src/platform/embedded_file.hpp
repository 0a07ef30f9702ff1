#pragma once

#include <span>
#include <string_view>

namespace kestrimond {

// One file embedded in the executable at build time (the page and the icons).
struct EmbeddedFile {
    std::string_view name; // path inside its folder, "index.html" or "icons/icon.png"
    std::string_view mime_type; // "text/html; charset=utf-8", "image/png", ...
    std::span<const unsigned char> bytes;
    bool gzipped = false; // `bytes` hold the gzip form of the file (text files are stored compressed)
};

// The file with this name, or nullptr.
const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> files, std::string_view name);

// The page of the window "main" and the icons, from the library kestrimond_page_resources.
std::span<const EmbeddedFile> embedded_page_files();
std::span<const EmbeddedFile> embedded_icon_files();

} // namespace kestrimond
