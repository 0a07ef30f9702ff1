#include "platform/embedded_file.hpp"

namespace kestrimond {

const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> files, std::string_view name)
{
    for (const auto& file : files)
        if (file.name == name)
            return &file;
    return nullptr;
}

} // namespace kestrimond
