#include "platform/linux/embedded_text.hpp"

#include "platform/linux/system_glib.hpp"

namespace kestrimond {

std::expected<std::string, std::string> embedded_file_text(const EmbeddedFile& file)
{
    if (!file.gzipped)
        return std::string(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    const GObjectPtr<GInputStream> packed(g_memory_input_stream_new_from_data(
        file.bytes.data(), static_cast<gssize>(file.bytes.size()), nullptr));
    const GObjectPtr<GZlibDecompressor> decompressor(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
    const GObjectPtr<GInputStream> stream(
        g_converter_input_stream_new(packed.get(), G_CONVERTER(decompressor.get())));
    std::string text;
    char buffer[4096];
    for (;;) {
        const gssize n = g_input_stream_read(stream.get(), buffer, sizeof(buffer), nullptr, nullptr);
        if (n < 0)
            return std::unexpected("cannot be unpacked");
        if (n == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace kestrimond
