// kestrimond-dev-cloud [--port 8787]: the local development cloud on 127.0.0.1, for running the agent by
// hand and for end-to-end tests. The control page is at /_control/.

#include <charconv>
#include <csignal>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "dev-cloud/dev_cloud.hpp"

namespace {

constexpr int DEFAULT_PORT = 8787;

constexpr std::string_view USAGE
    = "usage: kestrimond-dev-cloud [--port PORT]\n"
      "  Serves the development cloud on 127.0.0.1:PORT (default 8787; 0 picks a free "
      "port).\n";

bool parse_port(std::string_view text, int& port)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc {} && end == text.data() + text.size() && port >= 0 && port <= 65535;
}

} // namespace

int main(int argc, char** argv)
{
    int port = DEFAULT_PORT;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            fmt::print("{}", USAGE);
            return 0;
        }
        if (argument == "--port" && i + 1 < argc && parse_port(argv[i + 1], port)) {
            ++i;
            continue;
        }
        fmt::print(stderr, "kestrimond-dev-cloud: unexpected argument \"{}\"\n{}", argument, USAGE);
        return 2;
    }

    // A client that goes away while its answer is written must not end the server.
    std::signal(SIGPIPE, SIG_IGN);

    kestrimond::dev_cloud::DevCloud cloud;
    const auto bound = cloud.start(port);
    if (!bound) {
        fmt::print(stderr, "kestrimond-dev-cloud: {}\n", bound.error());
        return 1;
    }
    fmt::print("Kestrimond development cloud on http://127.0.0.1:{0} (control page: "
               "http://127.0.0.1:{0}/_control/)\n",
        *bound);
    std::fflush(stdout);
    cloud.wait();
    return 0;
}
