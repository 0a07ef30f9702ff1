#include "support/fake_cloud.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <httplib.h>

namespace kestrimond::testing {

namespace {

// Workers of the server. A connection that a client keeps open holds one of them, so there are more than
// any test has connections open at once.
constexpr std::size_t SERVER_THREADS = 32;

// Headers that the server library adds to a parsed request by itself; they never went over the wire.
bool added_by_server(const std::string& name)
{
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

std::string lower_case(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<int> ipv4_port(int fd, int (*query)(int, sockaddr*, socklen_t*))
{
    sockaddr_storage address {};
    socklen_t length = sizeof(address);
    if (query(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_INET)
        return std::nullopt;
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// Calls `act` with every socket of this process that is the server's end of a connection to 127.0.0.1:port,
// or only the one whose client end uses `peer_port`. The server library does not hand its connection
// sockets to request handlers, so they are found by their addresses.
template <typename Action> void for_each_connection(int port, std::optional<int> peer_port, Action act)
{
    std::error_code error;
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        try {
            fds.push_back(std::stoi(entry.path().filename().string()));
        } catch (...) {
        }
    }
    for (int fd : fds) {
        if (ipv4_port(fd, &getsockname) != port)
            continue;
        const auto peer = ipv4_port(fd, &getpeername);
        if (!peer || (peer_port && *peer != *peer_port))
            continue;
        act(fd);
    }
}

// Ends a connection at once: the client reads the end of the stream, the server's own writes fail.
void shut_down_connection(int port, int peer_port)
{
    for_each_connection(port, peer_port, [](int fd) { ::shutdown(fd, SHUT_RDWR); });
}

// The server's task queue, with a count of the connections handed to it (one task per accepted connection).
class CountingTaskQueue : public httplib::TaskQueue {
public:
    CountingTaskQueue(std::size_t threads, std::function<void()> on_connection)
        : pool_(threads)
        , on_connection_(std::move(on_connection))
    {
    }

    void enqueue(std::function<void()> fn) override
    {
        on_connection_();
        pool_.enqueue(std::move(fn));
    }
    void shutdown() override { pool_.shutdown(); }

private:
    httplib::ThreadPool pool_;
    std::function<void()> on_connection_;
};

using Script = std::function<ScriptedAnswer(const RecordedRequest&)>;

} // namespace

std::string GeneratedBody::bytes(std::uint64_t offset, std::size_t count) const
{
    std::string out;
    out.reserve(count);
    const std::string filler = pattern.empty() ? std::string("x") : pattern;
    while (out.size() < count) {
        const std::uint64_t at = offset + out.size();
        if (at < prefix.size()) {
            out += prefix[static_cast<std::size_t>(at)];
            continue;
        }
        if (size && suffix.size() <= *size && at >= *size - suffix.size()) {
            out += suffix[static_cast<std::size_t>(at - (*size - suffix.size()))];
            continue;
        }
        const std::size_t from = static_cast<std::size_t>((at - prefix.size()) % filler.size());
        std::size_t take = std::min(filler.size() - from, count - out.size());
        if (size && suffix.size() <= *size)
            take = static_cast<std::size_t>(std::min<std::uint64_t>(take, *size - suffix.size() - at));
        out.append(filler, from, take);
    }
    return out;
}

struct FakeCloud::Impl {
    httplib::Server server;
    std::thread thread;
    int port = -1;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<RecordedRequest> requests;
    std::map<std::string, Script, std::less<>> scripts;
    std::size_t connections = 0;
    std::uint64_t generated_sent = 0;
    bool stopping = false;

    // Waits `pause` unless the server stops first; false when it stops.
    bool pause_unless_stopping(std::chrono::milliseconds pause);
    void send_generated(
        const GeneratedBody& body, const std::string& content_type, httplib::Response& response);

    void handle(const httplib::Request& request, httplib::Response& response);
};

bool FakeCloud::Impl::pause_unless_stopping(std::chrono::milliseconds pause)
{
    std::unique_lock lock(mutex);
    if (pause.count() > 0)
        changed.wait_for(lock, pause, [this] { return stopping; });
    return !stopping;
}

void FakeCloud::Impl::send_generated(
    const GeneratedBody& body, const std::string& content_type, httplib::Response& response)
{
    // Writes the chunk at `offset`; false ends the answer (the client went away, or the server stops).
    const bool chunked = !(body.announce_length && body.size);
    auto write_chunk = [this, body, chunked](std::uint64_t offset, httplib::DataSink& sink) {
        if (offset > 0 && !pause_unless_stopping(body.pause))
            return false;
        std::size_t count = body.chunk_bytes;
        if (body.size)
            count = static_cast<std::size_t>(std::min<std::uint64_t>(count, *body.size - offset));
        const std::string chunk = body.bytes(offset, count);
        if (!sink.is_writable() || !sink.write(chunk.data(), chunk.size()))
            return false;
        {
            std::lock_guard lock(mutex);
            generated_sent += chunk.size();
        }
        // A body of announced length ends by its length; only a chunked one says that it is done.
        if (chunked && body.size && offset + chunk.size() >= *body.size)
            sink.done();
        return true;
    };
    if (!chunked) {
        response.set_content_provider(static_cast<std::size_t>(*body.size), content_type,
            [write_chunk](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                return write_chunk(offset, sink);
            });
        return;
    }
    if (body.size && *body.size == 0) {
        response.set_content("", content_type);
        return;
    }
    response.set_chunked_content_provider(content_type,
        [write_chunk](std::size_t offset, httplib::DataSink& sink) { return write_chunk(offset, sink); });
}

void FakeCloud::Impl::handle(const httplib::Request& request, httplib::Response& response)
{
    RecordedRequest recorded {request.method, request.path, {}, request.body};
    for (const auto& [name, value] : request.headers) {
        if (!added_by_server(name))
            recorded.headers.emplace(lower_case(name), value);
    }

    Script script;
    {
        std::lock_guard lock(mutex);
        requests.push_back(recorded);
        if (auto found = scripts.find(request.path); found != scripts.end())
            script = found->second;
    }
    changed.notify_all();

    if (!script) {
        response.status = 404;
        return;
    }
    const ScriptedAnswer answer = script(recorded);

    if (answer.delay.count() > 0) {
        std::unique_lock lock(mutex);
        // A stopping server does not answer the requests it still holds back.
        if (changed.wait_for(lock, answer.delay, [this] { return stopping; })) {
            lock.unlock();
            shut_down_connection(port, request.remote_port);
            return;
        }
    }
    if (answer.drop_connection) {
        shut_down_connection(port, request.remote_port);
        return;
    }

    response.status = answer.status;
    for (const auto& [name, value] : answer.headers)
        response.set_header(name, value);
    if (answer.generated) {
        send_generated(*answer.generated, answer.content_type, response);
        return;
    }
    if (answer.cut_body) {
        // The length announced is the whole body's (at least one byte); half of it is sent, and the
        // provider's refusal makes the server close the connection.
        const std::size_t announced = std::max<std::size_t>(answer.body.size(), 1);
        response.set_content_provider(announced, answer.content_type,
            [body = answer.body](std::size_t, std::size_t, httplib::DataSink& sink) {
                if (body.size() / 2 > 0)
                    sink.write(body.data(), body.size() / 2);
                return false;
            });
        return;
    }
    response.body = answer.body;
    if (!answer.content_type.empty())
        response.set_header("Content-Type", answer.content_type);
}

FakeCloud::FakeCloud()
    : impl_(std::make_unique<Impl>())
{
    // A client that has gone away must not end the test process when the server writes to it.
    std::signal(SIGPIPE, SIG_IGN);

    Impl* impl = impl_.get();
    impl->server.new_task_queue = [impl] {
        return new CountingTaskQueue(SERVER_THREADS, [impl] {
            {
                std::lock_guard lock(impl->mutex);
                ++impl->connections;
            }
            impl->changed.notify_all();
        });
    };
    // Real front ends keep a connection for many requests; the library's default would close it after five.
    impl->server.set_keep_alive_max_count(100000);
    impl->server.set_keep_alive_timeout(60);
    // The library writes headers and body apart; without this each answer waits for a delayed ACK.
    impl->server.set_tcp_nodelay(true);

    auto handler = [impl](const httplib::Request& request, httplib::Response& response) {
        impl->handle(request, response);
    };
    impl->server.Get(".*", handler);
    impl->server.Post(".*", handler);
    impl->server.Put(".*", handler);
    impl->server.Patch(".*", handler);
    impl->server.Delete(".*", handler);
    impl->server.Options(".*", handler);

    // Not inherited by the programs a test starts, so that none keeps the port after the cloud has gone.
    impl->server.set_socket_options([](socket_t socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        ::fcntl(socket, F_SETFD, FD_CLOEXEC);
    });
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0)
        throw std::runtime_error("the fake cloud cannot bind a port on 127.0.0.1");
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    // stop() only reaches a server whose accept loop runs.
    for (int i = 0; i < 10000 && !impl->server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!impl->server.is_running()) {
        impl->thread.join();
        throw std::runtime_error("the fake cloud did not start");
    }
}

FakeCloud::~FakeCloud()
{
    stop();
}

std::string FakeCloud::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeCloud::port() const
{
    return impl_->port;
}

void FakeCloud::answer(const std::string& path, ScriptedAnswer answer)
{
    answer_with(path, [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

void FakeCloud::answer_sequence(const std::string& path, std::vector<ScriptedAnswer> answers)
{
    if (answers.empty())
        answers.push_back(ScriptedAnswer {});
    struct Sequence {
        std::mutex mutex;
        std::vector<ScriptedAnswer> answers;
        std::size_t next = 0;
    };
    auto sequence = std::make_shared<Sequence>();
    sequence->answers = std::move(answers);
    answer_with(path, [sequence](const RecordedRequest&) {
        std::lock_guard lock(sequence->mutex);
        const std::size_t index = std::min(sequence->next, sequence->answers.size() - 1);
        ++sequence->next;
        return sequence->answers[index];
    });
}

void FakeCloud::answer_with(
    const std::string& path, std::function<ScriptedAnswer(const RecordedRequest&)> compute)
{
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[path] = std::move(compute);
}

std::vector<RecordedRequest> FakeCloud::requests() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::vector<RecordedRequest> FakeCloud::requests(std::string_view path) const
{
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> found;
    for (const auto& request : impl_->requests) {
        if (request.path == path)
            found.push_back(request);
    }
    return found;
}

std::size_t FakeCloud::request_count(std::string_view path) const
{
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
        [&](const RecordedRequest& r) { return r.path == path; }));
}

bool FakeCloud::wait_for_requests(
    std::string_view path, std::size_t count, std::chrono::milliseconds real_timeout) const
{
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, real_timeout, [&] {
        return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                   [&](const RecordedRequest& r) { return r.path == path; }))
            >= count;
    });
}

std::uint64_t FakeCloud::generated_bytes_sent() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->generated_sent;
}

std::size_t FakeCloud::connections_accepted() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

void FakeCloud::stop()
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    if (!impl_->thread.joinable())
        return;
    impl_->server.stop();
    // Connections that clients keep open would hold their workers until the keep-alive time runs out.
    for_each_connection(impl_->port, std::nullopt, [](int fd) { ::shutdown(fd, SHUT_RDWR); });
    impl_->thread.join();
}

} // namespace kestrimond::testing
