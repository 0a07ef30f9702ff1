/*
 * Reads and writes whole test files through standard streams in binary mode, so bytes pass with no
 * newline translation.
 */
#include "support/files.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrimond::testing {

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::filesystem::path& path, const std::string& content)
{
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing first means a failed open or write shows in the stream state that the next check
    // reads.
    out.flush();
    if (!out)
        throw std::runtime_error("cannot write the test file " + path.string());
}

} // namespace kestrimond::testing
