#include "platform/linux/sway_probes.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/linux/system.hpp"

namespace kestrimond {

namespace {

constexpr std::string_view IPC_MAGIC = "i3-ipc";
constexpr std::uint32_t IPC_GET_TREE = 4;
// A tree of a few hundred windows is well under this; a larger length means a stream out of step.
constexpr std::uint32_t IPC_MAX_ANSWER = 64u << 20;
constexpr int IPC_TIMEOUT_MS = 5000;

// Waits until the socket is ready for `events`; false on a timeout or an error.
bool wait_ready(int fd, short events)
{
    pollfd entry {fd, events, 0};
    for (;;) {
        int ready = ::poll(&entry, 1, IPC_TIMEOUT_MS);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0 && (entry.revents & events) != 0;
    }
}

// Sends all of `bytes` on the non-blocking socket, each part once it is ready for it.
bool send_ready(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        if (!wait_ready(fd, POLLOUT))
            return false;
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool receive_all(int fd, char* out, std::size_t size)
{
    while (size > 0) {
        if (!wait_ready(fd, POLLIN))
            return false;
        ssize_t n = ::recv(fd, out, size, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One IPC connection; the mutex is held around every exchange.
std::mutex ipc_mutex;
UniqueFd ipc;

void close_ipc()
{
    ipc.reset();
}

std::expected<void, std::string> open_ipc()
{
    if (ipc.valid())
        return {};
    const char* path = std::getenv("SWAYSOCK");
    if (!path || path[0] == '\0')
        return std::unexpected("SWAYSOCK is not set");
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(address.sun_path))
        return std::unexpected("The sway socket's path is too long");
    std::strcpy(address.sun_path, path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        return std::unexpected(fmt::format("Cannot connect to sway: {}", std::strerror(errno)));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return std::unexpected(fmt::format("Cannot connect to sway: {}", std::strerror(errno)));
    ipc = std::move(fd);
    return {};
}

// One request and its answer's payload. The caller holds ipc_mutex.
std::expected<std::string, std::string> exchange(std::uint32_t type, std::string_view payload)
{
    if (auto opened = open_ipc(); !opened)
        return std::unexpected(opened.error());
    std::string request(IPC_MAGIC);
    auto length = static_cast<std::uint32_t>(payload.size());
    request.append(reinterpret_cast<const char*>(&length), sizeof(length));
    request.append(reinterpret_cast<const char*>(&type), sizeof(type));
    request.append(payload);
    char header[14];
    if (!send_ready(ipc.get(), request) || !receive_all(ipc.get(), header, sizeof(header))
        || std::string_view(header, 6) != IPC_MAGIC) {
        close_ipc();
        return std::unexpected("The connection to sway was lost");
    }
    std::uint32_t answer_length = 0;
    std::uint32_t answer_type = 0;
    std::memcpy(&answer_length, header + 6, sizeof(answer_length));
    std::memcpy(&answer_type, header + 10, sizeof(answer_type));
    if (answer_type != type || answer_length > IPC_MAX_ANSWER) {
        close_ipc();
        return std::unexpected("sway's answer was out of step");
    }
    std::string answer(answer_length, '\0');
    if (!receive_all(ipc.get(), answer.data(), answer.size())) {
        close_ipc();
        return std::unexpected("The connection to sway was lost");
    }
    return answer;
}

std::string text_field(const nlohmann::json& node, const char* key)
{
    auto found = node.find(key);
    if (found == node.end() || !found->is_string())
        return {};
    return found->get<std::string>();
}

// Depth-first search for the focused node; nullptr when none is marked.
const nlohmann::json* find_focused(const nlohmann::json& node, int depth)
{
    if (!node.is_object() || depth > 256)
        return nullptr;
    if (auto focused = node.find("focused");
        focused != node.end() && focused->is_boolean() && focused->get<bool>())
        return &node;
    for (const char* children : {"nodes", "floating_nodes"}) {
        auto list = node.find(children);
        if (list == node.end() || !list->is_array())
            continue;
        for (const auto& child : *list)
            if (const auto* found = find_focused(child, depth + 1))
                return found;
    }
    return nullptr;
}

} // namespace

std::expected<SwayFocus, std::string> focused_window_in_tree(std::string_view tree_json)
{
    auto tree = nlohmann::json::parse(tree_json, nullptr, false);
    if (tree.is_discarded() || !tree.is_object())
        return std::unexpected("sway's tree is not a JSON object");
    const nlohmann::json* node = find_focused(tree, 0);
    if (!node)
        return std::unexpected("No window has the focus");
    auto pid = node->find("pid");
    if (pid == node->end() || !pid->is_number_integer() || pid->get<std::int64_t>() <= 0)
        return std::unexpected("No window has the focus");
    SwayFocus focus;
    focus.pid = static_cast<pid_t>(pid->get<std::int64_t>());
    focus.title = text_field(*node, "name");
    focus.app_id = text_field(*node, "app_id");
    if (focus.app_id.empty()) {
        if (auto properties = node->find("window_properties");
            properties != node->end() && properties->is_object())
            focus.app_id = text_field(*properties, "class");
    }
    return focus;
}

std::expected<ActiveWindow, std::string> active_window_of_process(pid_t pid, std::string title)
{
    auto executable = executable_of(pid);
    if (!executable)
        return std::unexpected(
            fmt::format("Cannot read the executable of process {}: {}", pid, executable.error()));
    // A program removed after its start is still named by its path.
    std::string path = std::move(executable->path);
    ActiveWindow window;
    window.title = std::move(title);
    window.app_name = std::filesystem::path(path).stem().string();
    window.exe_path = std::move(path);
    return window;
}

std::expected<ActiveWindow, std::string> sway_foreground_window()
{
    std::expected<std::string, std::string> tree;
    {
        std::lock_guard lock(ipc_mutex);
        tree = exchange(IPC_GET_TREE, {});
        // A connection that sway closed between two ticks is opened once more at once.
        if (!tree)
            tree = exchange(IPC_GET_TREE, {});
    }
    if (!tree)
        return std::unexpected(std::move(tree.error()));
    auto focus = focused_window_in_tree(*tree);
    if (!focus)
        return std::unexpected(std::move(focus.error()));
    return active_window_of_process(focus->pid, std::move(focus->title));
}

} // namespace kestrimond
