// The real agent started with a runtime folder ($XDG_RUNTIME_DIR) that another user could have prepared:
// it runs, and connects to no socket and writes no file there. A private folder of the user's own is used.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/temp_data_dir.hpp"
#include "support/wait.hpp"

namespace kestrimond {
namespace {

namespace fs = std::filesystem;
using testing::AgentProcess;
using testing::eventually;

// A listening socket at `path` that nobody accepts from: a connection waits in its queue, where
// has_connection() finds it.
class ListeningSocket {
public:
    explicit ListeningSocket(const fs::path& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
            && ::chmod(path.c_str(), 0777) == 0 && ::listen(fd_, 16) == 0;
    }
    ~ListeningSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool bound() const { return bound_; }
    bool has_connection() const
    {
        const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0)
            return false;
        ::close(accepted);
        return true;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

std::set<std::string> entries_of(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class RuntimeFolderEndToEnd : public ::testing::Test {
protected:
    RuntimeFolderEndToEnd() { fresh_home(); }

    // A new roaming folder (so that each start enables the autostart anew) with an empty runtime folder in it.
    void fresh_home()
    {
        agent.reset();
        data.reset();
        data.emplace();
        runtime = data->root() / "runtime";
        fs::create_directories(runtime);
    }

    // The agent, minimized (no window process), with the runtime folder and the variables given; the start
    // is done once its setup has enabled the autostart, after the tray, the session's probes and the
    // single-instance socket.
    AgentProcess& start_agent(const std::vector<std::string>& environment)
    {
        std::vector<std::string> all {"XDG_RUNTIME_DIR=" + runtime.string()};
        all.insert(all.end(), environment.begin(), environment.end());
        agent.emplace(KESTRIMOND_AGENT_EXECUTABLE, std::vector<std::string> {"--minimized"},
            data->root() / "agent.log", all);
        EXPECT_TRUE(agent->started());
        EXPECT_TRUE(eventually([&] { return agent->log().find("Autostart enabled") != std::string::npos; }))
            << agent->log();
        return *agent;
    }

    std::optional<testing::TempDataDir> data;
    fs::path runtime;
    std::optional<AgentProcess> agent; // declared last: ended before its folders go
};

TEST_F(RuntimeFolderEndToEnd, AFolderOpenToOthersOrOfAnotherUserIsLeftAlone)
{
    struct Case {
        std::string name;
        mode_t mode;
        bool other_owner;
        bool bus_address_in_folder; // else the session bus address is unset
    };
    const Case cases[] = {
        {"open to all, no bus address", 0777, false, false},
        {"open to all, the bus address in it", 0777, false, true},
        {"of another user", 0700, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_home();
        const ListeningSocket bus(runtime / "bus");
        ASSERT_TRUE(bus.bound());
        ::chmod(runtime.c_str(), c.mode);
        if (c.other_owner) {
            if (::geteuid() != 0) {
                std::cout << "skipped without root: " << c.name << "\n";
                continue;
            }
            const passwd* nobody = ::getpwnam("nobody");
            ASSERT_NE(nobody, nullptr);
            ASSERT_EQ(::chown(runtime.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        auto& running = start_agent({c.bus_address_in_folder
                ? "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "bus").string()
                : "DBUS_SESSION_BUS_ADDRESS"});
        EXPECT_TRUE(running.running()) << running.log();
        EXPECT_NE(running.log().find("is not the user's own private folder"), std::string::npos) << running.log();
        EXPECT_FALSE(bus.has_connection()) << "the agent connected to the bus socket in the folder";
        EXPECT_EQ(entries_of(runtime), std::set<std::string> {"bus"}) << "the agent wrote into the folder";
        agent.reset();
    }
}

TEST_F(RuntimeFolderEndToEnd, ThePrivateFolderOfTheUserIsUsed)
{
    ::chmod(runtime.c_str(), 0700);
    auto& running = start_agent({});
    EXPECT_TRUE(running.running()) << running.log();
    EXPECT_EQ(running.log().find("is not the user's own private folder"), std::string::npos) << running.log();
    // The tray's icons and the single-instance socket live there.
    const auto names = entries_of(runtime);
    EXPECT_TRUE(names.contains("kestrimond-agent-icons")) << ::testing::PrintToString(names);
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& name) {
        return name.ends_with(".sock");
    })) << ::testing::PrintToString(names);
}

} // namespace
} // namespace kestrimond
