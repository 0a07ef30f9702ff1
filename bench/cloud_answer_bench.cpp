// Peak memory and CPU time of one cloud call that gets a hostile answer from the fake cloud on loopback:
// a 10 MB array inside a /checkPairing answer, and a 100 MB error body to /registerAgent. Each call runs in
// a child forked before the fake cloud starts, whose peak resident size is reset just before the call, so
// the figure is the call's own. With --unbounded the same answers are read with a 1 GiB limit, which shows
// what the answer limit saves (that run needs more than a gigabyte of memory).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloud.hpp"
#include "pairing.hpp"
#include "support/fake_cloud.hpp"

namespace kestrimond {
namespace {

constexpr std::uint64_t MB = 1000 * 1000;

struct Scenario {
    std::string name;
    std::string path;
    testing::ScriptedAnswer answer;
};

std::optional<std::uint64_t> status_kib(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1));
    }
    return std::nullopt;
}

double cpu_ms()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The call of one scenario, in the child: returns the line that the parent prints.
std::string run_call(const Scenario& scenario, int port, std::uint64_t limit)
{
    set_cloud_base("http://127.0.0.1:" + std::to_string(port));
    auto client = HttpClient::build({.total_timeout = cloud_request_timeout, .max_body_bytes = limit});
    if (!client)
        return "the client could not be built: " + client.error();
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto before_kib = status_kib("VmHWM").value_or(0);
    const double cpu_before = cpu_ms();
    const auto wall_before = std::chrono::steady_clock::now();

    std::string outcome;
    if (scenario.path == "/checkPairing") {
        auto status = fetch_pairing_status(client->get(), "device", std::nullopt);
        outcome = status ? std::string("paired answer read") : status.error();
    } else {
        auto answer
            = post_cloud(client->get(), CloudCall::register_agent, credentials_body("device", std::nullopt));
        outcome = answer ? std::string("accepted") : answer.error();
    }

    const double wall
        = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_before).count();
    const double cpu = cpu_ms() - cpu_before;
    const auto after_kib = status_kib("VmHWM").value_or(0);
    const std::string shown = outcome.size() > 90 ? outcome.substr(0, 90) + "..." : outcome;
    return fmt::format("{:<34} limit {:>10} B: peak growth {:>8.1f} MiB, cpu {:>8.1f} ms, wall {:>8.1f} ms, "
                       "error text {} bytes: {}",
        scenario.name, limit, static_cast<double>(after_kib - before_kib) / 1024.0, cpu, wall, outcome.size(),
        shown);
}

} // namespace
} // namespace kestrimond

int main(int argc, char** argv)
{
    using namespace kestrimond;
    const bool unbounded = argc > 1 && std::string(argv[1]) == "--unbounded";
    const std::uint64_t limit = unbounded ? (std::uint64_t {1} << 30) : cloud_answer_limit;

    const std::vector<Scenario> scenarios {
        {"10 MB array in /checkPairing", "/checkPairing",
            {.generated = testing::GeneratedBody {.size = 10 * MB,
                 .prefix = R"({"isPaired":true,"childName":"x","extra":[)",
                 .pattern = "0,",
                 .suffix = "0]}"}}},
        {"100 MB error body to /registerAgent", "/registerAgent",
            {.status = 500, .generated = testing::GeneratedBody {.size = 100 * MB, .pattern = "error "}}},
    };

    struct Child {
        pid_t pid;
        int port_write;
        int result_read;
    };
    std::vector<Child> children;
    for (const auto& scenario : scenarios) {
        int port_pipe[2];
        int result_pipe[2];
        if (pipe(port_pipe) != 0 || pipe(result_pipe) != 0)
            return 1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(port_pipe[1]);
            close(result_pipe[0]);
            int port = 0;
            std::string line = "no port";
            if (read(port_pipe[0], &port, sizeof(port)) == sizeof(port))
                line = run_call(scenario, port, limit);
            (void)!write(result_pipe[1], line.data(), line.size());
            std::_Exit(0);
        }
        close(port_pipe[0]);
        close(result_pipe[1]);
        children.push_back({pid, port_pipe[1], result_pipe[0]});
    }

    testing::FakeCloud cloud;
    for (const auto& scenario : scenarios)
        cloud.answer(scenario.path, scenario.answer);
    const int port = cloud.port();
    // One call at a time, so that the figures do not share the machine with each other.
    for (const auto& child : children) {
        (void)!write(child.port_write, &port, sizeof(port));
        close(child.port_write);
        std::string line;
        char buffer[512];
        for (ssize_t n; (n = read(child.result_read, buffer, sizeof(buffer))) > 0;)
            line.append(buffer, static_cast<std::size_t>(n));
        close(child.result_read);
        waitpid(child.pid, nullptr, 0);
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
