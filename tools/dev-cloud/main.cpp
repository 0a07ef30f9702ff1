// kestrimond-dev-cloud [--port 8787]: the local development cloud on 127.0.0.1, for running the agent by
// hand and for end-to-end tests. The control page is at /_control/.

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "dev-cloud/dev_cloud.hpp"

namespace {

constexpr int DEFAULT_PORT = 8787;

constexpr std::string_view USAGE
    = "usage: kestrimond-dev-cloud [--port PORT] [--publish PACKAGE VERSION]\n"
      "  Serves the development cloud on 127.0.0.1:PORT (default 8787; 0 picks a free "
      "port).\n"
      "  --publish offers VERSION in the update manifest with PACKAGE, served by this cloud, and the\n"
      "  signature minisign wrote beside it (PACKAGE.minisig).\n";

// Reads the whole file as raw bytes; an empty optional means the file could not be opened, and an
// empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Standard base64 with '=' padding: each group of three bytes becomes four characters. For "ab",
// the group is 0x616200, whose 6-bit fields 24, 22 and 8 give "YWI", and the missing third byte
// adds "=", so the result is "YWI=". An empty input gives an empty string.
std::string base64(std::string_view bytes)
{
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            group |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return out;
}

// Accepts only text that is wholly a decimal number from 0 to 65535, so "80x" and "-1" are
// refused.
bool parse_port(std::string_view text, int& port)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc {} && end == text.data() + text.size() && port >= 0 && port <= 65535;
}

} // namespace

int main(int argc, char** argv)
{
    int port = DEFAULT_PORT;
    std::optional<std::pair<std::string, std::string>> publish; // package file, version
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            fmt::print("{}", USAGE);
            return 0;
        }
        // A missing or invalid port value is not consumed; "--port" then falls through to the
        // unexpected-argument error and exit code 2.
        if (argument == "--port" && i + 1 < argc && parse_port(argv[i + 1], port)) {
            ++i;
            continue;
        }
        // "--publish" takes two values, the package file first and the version second.
        if (argument == "--publish" && i + 2 < argc) {
            publish.emplace(argv[i + 1], argv[i + 2]);
            i += 2;
            continue;
        }
        fmt::print(stderr, "kestrimond-dev-cloud: unexpected argument \"{}\"\n{}", argument, USAGE);
        return 2;
    }

    // A client that goes away while its answer is written must not end the server.
    std::signal(SIGPIPE, SIG_IGN);

    kestrimond::dev_cloud::DevCloud cloud;
    // Publishing happens before start, so the manifest offers the version from the first request;
    // if either file cannot be read, the program exits with 1 without listening.
    if (publish) {
        const auto& [package_file, version] = *publish;
        auto package = read_file(package_file);
        auto signature = read_file(package_file + ".minisig");
        if (!package || !signature) {
            fmt::print(
                stderr, "kestrimond-dev-cloud: cannot read {} and {}.minisig\n", package_file, package_file);
            return 1;
        }
        cloud.publish(version, std::move(*package), base64(*signature));
    }
    const auto bound = cloud.start(port);
    if (!bound) {
        fmt::print(stderr, "kestrimond-dev-cloud: {}\n", bound.error());
        return 1;
    }
    fmt::print("Kestrimond development cloud on http://127.0.0.1:{0} (control page: "
               "http://127.0.0.1:{0}/_control/)\n",
        *bound);
    // The flush makes the line with the bound port reach a pipe at once, which matters when port 0
    // picked a free port a test must learn.
    std::fflush(stdout);
    cloud.wait();
    return 0;
}
