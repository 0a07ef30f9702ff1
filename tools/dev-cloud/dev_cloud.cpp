/*
 * Serves the development cloud over HTTP on 127.0.0.1. The routes cover the agent's seven JSON
 * endpoints, the /_control/ interface, the update manifest, a published package and placeholder
 * site pages. Every route that touches the shared CloudState takes the Impl mutex first. The
 * operation routes decode the body (JSON, or form fields from the control page), call one
 * operation through run, and turn its Answer into JSON, a redirect, or a refusal page. start binds
 * the port and runs the listener on its own thread, returning only once the server is running;
 * stop ends the listener and joins that thread. publish swaps in a package and points the manifest
 * at it.
 */
#include "dev-cloud/dev_cloud.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>

#include <fmt/format.h>
#include <httplib.h>

#include "dev-cloud/cloud_state.hpp"
#include "dev-cloud/control_page.hpp"

namespace kestrimond::dev_cloud {

namespace {

using nlohmann::json;

// Workers of the server. A connection kept open by the agent or a browser holds one of them.
constexpr std::size_t SERVER_THREADS = 32;

using Operation = Answer (*)(CloudState&, const json&);

// Each entry becomes a POST route that takes a JSON object body. Adding an endpoint means adding a
// row here and implementing a function with the Operation signature.
constexpr std::pair<std::string_view, Operation> AGENT_ENDPOINTS[] = {
    {"/registerAgent", register_agent},
    {"/checkPairing", check_pairing},
    {"/reportActivity", report_activity},
    {"/requestAgentAction", request_agent_action},
    {"/checkActionStatus", check_action_status},
    {"/cancelAgentAction", cancel_agent_action},
    {"/childMessage", child_message},
};

// Adapts reset_state, which takes no request, to the Operation signature so that it fits in the
// CONTROLS table. The body is ignored.
Answer reset(CloudState& state, const json&)
{
    return reset_state(state);
}

constexpr std::pair<std::string_view, Operation> CONTROLS[] = {
    {"/_control/pair", pair_device},
    {"/_control/decide", decide_action},
    {"/_control/notice", attach_notice},
    {"/_control/unpair", unpair_device},
    {"/_control/language", set_language},
    {"/_control/rate-limit", set_rate_limit},
    {"/_control/manifest", set_manifest},
    {"/_control/reset", reset},
};

// The parse does not throw: bad input yields a discarded value. Valid JSON that is not an object,
// such as [1] or "x", is refused as well, so the operations can always use find and value on it.
std::optional<json> parse_object(const std::string& body)
{
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

// Returns -1 for any character that is not a hexadecimal digit, which is how decode_form_text
// spots a "%" that is not a valid escape.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes one name or value of a form body: "+" is a blank, "%XX" a byte. Line breaks, which browsers send
// as CR LF, become LF.
std::string decode_form_text(std::string_view text)
{
    // A "%" not followed by two hexadecimal digits is kept literally. For example, "50%" stays
    // "50%", while "%41" becomes "A".
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0
            && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    // Only a CR that is directly followed by LF is dropped, so "a\r\nb" becomes "a\nb" while a
    // lone CR is kept. This pass runs after percent-decoding because browsers send the CR LF as
    // %0D%0A.
    std::string normalised;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n'))
            normalised += out[i];
    }
    return normalised;
}

// An "application/x-www-form-urlencoded" body as a JSON object of texts.
json form_to_object(std::string_view body)
{
    // For example, "code=AB12&childName=Alex+B" becomes {"code":"AB12","childName":"Alex B"}.
    // Every value is a string, which is why the controls accept texts in place of numbers.
    json object = json::object();
    while (!body.empty()) {
        const std::size_t end = body.find('&');
        const std::string_view pair = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view {} : body.substr(end + 1);
        // Empty pairs, as in "a=1&&b=2", are skipped.
        if (pair.empty())
            continue;
        const std::size_t equals = pair.find('=');
        const std::string_view name = pair.substr(0, equals);
        // A name without "=" gets an empty value. When a name repeats, the later value overwrites
        // the earlier one.
        const std::string_view value
            = equals == std::string_view::npos ? std::string_view {} : pair.substr(equals + 1);
        object[decode_form_text(name)] = decode_form_text(value);
    }
    return object;
}

bool is_form(const httplib::Request& request)
{
    // The check is a prefix match, so a header such as "application/x-www-form-urlencoded;
    // charset=UTF-8" still counts as a form.
    return request.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded");
}

void send_json(httplib::Response& response, const Answer& answer)
{
    response.status = answer.status;
    response.set_content(answer.body.dump(), "application/json");
}

// One line per request. Request bodies carry tokens, so only the device and action they name are shown.
void log_request(const httplib::Request& request, const httplib::Response& response)
{
    std::string details;
    // The body is parsed a second time here, after the handler has run. Bodies that are not JSON
    // objects, including forms, are logged without details, and only string fields are printed.
    if (const auto body = parse_object(request.body)) {
        for (const char* key : {"deviceId", "type", "actionType", "actionId"}) {
            if (const auto found = body->find(key); found != body->end() && found->is_string())
                details += fmt::format(" {}={}", key, found->get<std::string>());
        }
    }
    // One write, so that lines of parallel requests do not mix.
    const std::string line = fmt::format(
        "{} {} {} {}{}\n", now_rfc3339(), request.method, request.path, response.status, details);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace

// The state that the route lambdas share. The lambdas capture `this`, so the Impl must outlive the
// server thread, which the destructor's stop ensures.
struct DevCloud::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    CloudState cloud = new_cloud_state(); // guarded by `mutex`
    // The published package and the version it is offered as (empty: none); guarded by `mutex`.
    std::string published_version;
    std::string published_package;

    // "http://host:port" as the client addressed this server.
    std::string base_of(const httplib::Request& request) const
    {
        const std::string host = request.get_header_value("Host");
        // Built from the Host header so that addresses in the manifest and the state point back
        // the way the client reached the server. If the header is absent, the loopback address
        // with the bound port is used.
        return host.empty() ? fmt::format("http://127.0.0.1:{}", port) : "http://" + host;
    }

    Answer run(Operation operation, const json& request)
    {
        // Holding the lock for the whole operation makes each operation atomic with respect to
        // every other request and to DevCloud::state.
        std::lock_guard lock(mutex);
        return operation(cloud, request);
    }

    void add_routes();
};

void DevCloud::Impl::add_routes()
{
    for (const auto& [path, operation] : AGENT_ENDPOINTS) {
        server.Post(std::string(path),
            [this, operation](const httplib::Request& request, httplib::Response& response) {
                // A body that is not a JSON object gets a 400 with success false. The operation is
                // never called for it.
                const auto body = parse_object(request.body);
                if (!body) {
                    send_json(
                        response, {400, {{"success", false}, {"error", "The body must be a JSON object"}}});
                    return;
                }
                send_json(response, run(operation, *body));
            });
    }

    // The controls take JSON from tests and form fields from the control page, which is shown again after
    // a change that was accepted.
    for (const auto& [path, operation] : CONTROLS) {
        server.Post(std::string(path),
            [this, operation](const httplib::Request& request, httplib::Response& response) {
                const bool form = is_form(request);
                // An empty non-form body counts as an empty object, so a test can post to
                // /_control/reset with no body. A non-empty body must be a JSON object.
                std::optional<json> body = form ? form_to_object(request.body)
                    : request.body.empty()      ? json::object()
                                                : parse_object(request.body);
                if (!body) {
                    send_json(
                        response, {400, {{"success", false}, {"error", "The body must be a JSON object"}}});
                    return;
                }
                const Answer answer = run(operation, *body);
                if (!form) {
                    send_json(response, answer);
                } else if (answer.status / 100 == 2) {
                    response.status = 303;
                    response.set_header("Location", "/_control/");
                } else {
                    response.status = answer.status;
                    // A refused form gets the operation's status together with its error text as
                    // an HTML page. If the answer has no "error" key, the page shows an empty
                    // message.
                    response.set_content(
                        refusal_page(answer.status, answer.body.value("error", "")), "text/html");
                }
            });
    }

    server.Get("/_control", [](const httplib::Request&, httplib::Response& response) {
        // Redirects to the trailing-slash form, because only "/_control/" serves the page.
        response.status = 301;
        response.set_header("Location", "/_control/");
    });
    server.Get("/_control/", [this](const httplib::Request&, httplib::Response& response) {
        std::string page;
        {
            // The page is built under the lock, and the response is filled only after the lock is
            // released.
            std::lock_guard lock(mutex);
            page = control_page(cloud);
        }
        response.set_content(page, "text/html; charset=utf-8");
    });
    server.Get("/_control/state", [this](const httplib::Request& request, httplib::Response& response) {
        json state;
        {
            std::lock_guard lock(mutex);
            state = state_to_json(cloud, base_of(request));
        }
        response.set_content(state.dump(2), "application/json");
    });
    server.Get("/storage/kestrimond-downloads/latest.json",
        [this](const httplib::Request& request, httplib::Response& response) {
            json manifest;
            {
                std::lock_guard lock(mutex);
                manifest = update_manifest(cloud, base_of(request));
            }
            response.set_content(manifest.dump(2), "application/json");
        });
    // The capture is everything after "kestrimond-agent-", and it must equal the published version
    // exactly. Everything else, and every request before publish, answers 404.
    server.Get("/storage/kestrimond-downloads/kestrimond-agent-(.*)",
        [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            if (published_version.empty() || request.matches[1] != published_version) {
                response.status = 404;
                return;
            }
            response.set_content(published_package, "application/vnd.debian.binary-package");
        });
    // Matches "/site" itself as well as any path below it, and names the requested path in the
    // placeholder page.
    server.Get("/site(/.*)?", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(site_page(request.path), "text/html; charset=utf-8");
    });
}

void DevCloud::publish(const std::string& version, std::string package, const std::string& signature)
{
    std::lock_guard lock(impl_->mutex);
    impl_->published_version = version;
    impl_->published_package = std::move(package);
    // A url of nullopt makes update_manifest offer the default package address on this server,
    // where the route above serves the package. The manifest and the package change under one
    // lock, so a client never sees one without the other.
    impl_->cloud.manifest = {
        .version = version,
        .url = std::nullopt,
        .signature = signature,
        .notes = "Published for a manual update",
    };
}

DevCloud::DevCloud()
    : impl_(std::make_unique<Impl>())
{
    httplib::Server& server = impl_->server;
    // A pool of SERVER_THREADS workers. Each kept-open connection occupies one worker, so more
    // simultaneous connections than that wait for a free worker.
    server.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    // The agent keeps its report connection for many requests; the library's default closes it after five.
    server.set_keep_alive_max_count(100000);
    // Disables Nagle's algorithm so that small JSON answers are not delayed.
    server.set_tcp_nodelay(true);
    server.set_logger(log_request);
    // The routes are registered here, before start, so the server never listens without them.
    impl_->add_routes();
}

DevCloud::~DevCloud()
{
    stop();
}

void prepare_listening_socket(int socket)
{
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::fcntl(socket, F_SETFD, FD_CLOEXEC);
}

std::expected<int, std::string> DevCloud::start(int port)
{
    // A joinable thread means a listener was started and has not been joined yet.
    if (impl_->thread.joinable())
        return std::unexpected("The development cloud is already running");
    httplib::Server& server = impl_->server;
    // The library's default would also set SO_REUSEPORT; a second cloud on a port in use must fail instead.
    server.set_socket_options(prepare_listening_socket);
    // Port 0 asks the system for a free port and returns it. Any other port returns itself on
    // success: 8080 gives 8080, while a failed bind gives -1.
    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0)
        return std::unexpected(fmt::format("Cannot listen on 127.0.0.1:{} (is the port in use?)", port));
    impl_->port = bound;
    // The thread gets the raw Impl pointer, which stays valid because the destructor joins the
    // thread before the Impl is freed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });

    // The server cannot be stopped before it runs, so `start` returns only once it does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every millisecond for up to ten seconds.
    while (!server.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return std::unexpected(fmt::format("The server on 127.0.0.1:{} did not start", bound));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return bound;
}

void DevCloud::wait()
{
    // Returns at once when no listener thread exists, so stop can run more than once, for example
    // explicitly and then again from the destructor.
    if (impl_->thread.joinable())
        impl_->thread.join();
}

void DevCloud::stop()
{
    // Ending the listener is what lets the join in wait return.
    impl_->server.stop();
    wait();
}

json DevCloud::state() const
{
    std::lock_guard lock(impl_->mutex);
    // Outside a request there is no Host header, so the base is the loopback address with the
    // bound port.
    return state_to_json(impl_->cloud, fmt::format("http://127.0.0.1:{}", impl_->port));
}

} // namespace kestrimond::dev_cloud
