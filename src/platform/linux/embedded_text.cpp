#include "platform/linux/embedded_text.hpp"

#include <gio/gio.h>

namespace kestrimond {

std::expected<std::string, std::string> embedded_file_text(const EmbeddedFile& file)
{
    if (!file.gzipped)
        return std::string(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    GInputStream* packed = g_memory_input_stream_new_from_data(
        file.bytes.data(), static_cast<gssize>(file.bytes.size()), nullptr);
    GZlibDecompressor* decompressor = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
    GInputStream* stream = g_converter_input_stream_new(packed, G_CONVERTER(decompressor));
    g_object_unref(decompressor);
    g_object_unref(packed);
    std::string text;
    char buffer[4096];
    for (;;) {
        const gssize n = g_input_stream_read(stream, buffer, sizeof(buffer), nullptr, nullptr);
        if (n < 0) {
            g_object_unref(stream);
            return std::unexpected("cannot be unpacked");
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    g_object_unref(stream);
    return text;
}

} // namespace kestrimond
