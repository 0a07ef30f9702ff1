#include "support/tls_server.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <httplib.h>

extern char** environ;

namespace kestrimond::testing {

namespace {

// Runs a program found on PATH with its output discarded; true when it exits with 0.
bool run_quietly(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::filesystem::path make_temp_folder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrimond-tls-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder for the test certificate");
    return pattern;
}

} // namespace

struct SelfSignedHttpsServer::Impl {
    std::filesystem::path folder;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = -1;
    std::atomic<std::size_t> requests {0};

    ~Impl()
    {
        if (thread.joinable()) {
            server->stop();
            thread.join();
        }
        std::error_code ignored;
        if (!folder.empty())
            std::filesystem::remove_all(folder, ignored);
    }
};

SelfSignedHttpsServer::SelfSignedHttpsServer()
    : impl_(std::make_unique<Impl>())
{
    std::signal(SIGPIPE, SIG_IGN);
    impl_->folder = make_temp_folder();
    const std::string key = (impl_->folder / "key.pem").string();
    const std::string cert = (impl_->folder / "cert.pem").string();
    if (!run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
            "subjectAltName=IP:127.0.0.1"}))
        throw std::runtime_error("openssl could not make the test certificate");

    impl_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!impl_->server->is_valid())
        throw std::runtime_error("the HTTPS test server rejected its certificate");
    Impl* impl = impl_.get();
    auto handler = [impl](const httplib::Request&, httplib::Response& response) {
        ++impl->requests;
        response.set_content("{}", "application/json");
    };
    impl->server->Get(".*", handler);
    impl->server->Post(".*", handler);

    impl->port = impl->server->bind_to_any_port("127.0.0.1");
    if (impl->port <= 0)
        throw std::runtime_error("the HTTPS test server cannot bind a port on 127.0.0.1");
    impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
    for (int i = 0; i < 10000 && !impl->server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SelfSignedHttpsServer::~SelfSignedHttpsServer() = default;

std::string SelfSignedHttpsServer::base_url() const
{
    return "https://127.0.0.1:" + std::to_string(impl_->port);
}

std::size_t SelfSignedHttpsServer::request_count() const
{
    return impl_->requests;
}

} // namespace kestrimond::testing
