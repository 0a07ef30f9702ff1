// End to end: the real kestrimond-agent program ended the way a session ends it (SIGTERM at logout, or its
// display going away) while the upload of a report waits for its answer. The development cloud runs in this
// process on a free port behind a relay on 127.0.0.1:8787 (the address the dev build talks to) that forwards
// every request but can hold the answers to activity reports; a held report never reaches the cloud, so a
// report of it that the cloud accepts later came from the agent's queue.
//
// The suite needs port 8787 and the user's single-instance name for itself: it stops at once when another
// program listens there.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "dev-cloud/dev_cloud.hpp"
#include "reporter.hpp"
#include "support/agent_suite.hpp"
#include "support/desktop_process.hpp"
#include "support/files.hpp"
#include "support/temp_data_dir.hpp"
#include "support/wait.hpp"

namespace kestrimond {
namespace {

using nlohmann::json;
using testing::AgentProcess;
using testing::AgentSuite;
using testing::DesktopProcess;
using testing::eventually;
using testing::run_command;

// Forwards every request to the cloud on `cloud_port` and hands its answer back, except the activity reports
// while it holds them: those wait, unforwarded, until `let_reports_through`, and are then answered 503.
class ReportRelay {
public:
    explicit ReportRelay(int cloud_port)
        : cloud_port_(cloud_port)
    {
        auto relay = [this](const httplib::Request& request, httplib::Response& response) {
            if (request.path == "/reportActivity" && hold(request))
                response.status = 503;
            else
                forward(request, response);
        };
        server_.Get(".*", relay);
        server_.Post(".*", relay);
    }
    ~ReportRelay()
    {
        let_reports_through();
        server_.stop();
        if (thread_.joinable())
            thread_.join();
    }
    ReportRelay(const ReportRelay&) = delete;
    ReportRelay& operator=(const ReportRelay&) = delete;

    std::expected<void, std::string> start(int port)
    {
        server_.set_socket_options(dev_cloud::prepare_listening_socket);
        if (!server_.bind_to_port("127.0.0.1", port))
            return std::unexpected(fmt::format("nothing can listen on 127.0.0.1:{}", port));
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        if (!eventually([this] { return server_.is_running(); }))
            return std::unexpected(std::string("the relay did not start"));
        return {};
    }

    void hold_reports()
    {
        std::lock_guard lock(mutex_);
        holding_ = true;
        held_.clear();
    }
    void let_reports_through()
    {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        changed_.notify_all();
    }
    // The bodies of the reports held since hold_reports.
    std::vector<json> held()
    {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    // True when the report was held (and is now let go without an answer of the cloud's).
    bool hold(const httplib::Request& request)
    {
        std::unique_lock lock(mutex_);
        if (!holding_)
            return false;
        held_.push_back(json::parse(request.body, nullptr, false));
        changed_.wait(lock, [this] { return !holding_; });
        return true;
    }

    void forward(const httplib::Request& request, httplib::Response& response) const
    {
        httplib::Client client("127.0.0.1", cloud_port_);
        client.set_read_timeout(60, 0);
        auto answer = request.method == "POST" ? client.Post(request.target.c_str(), request.body,
                          request.get_header_value("Content-Type").c_str())
                                               : client.Get(request.target.c_str());
        if (!answer) {
            response.status = 502;
            return;
        }
        response.status = answer->status;
        response.set_content(answer->body, answer->get_header_value("Content-Type").c_str());
    }

    int cloud_port_;
    httplib::Server server_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    std::vector<json> held_;
};

// An X display of the test's own, which the test can take away: Xvfb with a window manager.
class PrivateDisplay {
public:
    PrivateDisplay()
    {
        // A number no other server of this machine uses at the moment.
        for (int number = 400 + getpid() % 300; number < 1000 && name_.empty(); ++number)
            if (!std::filesystem::exists(fmt::format("/tmp/.X{}-lock", number))
                && !std::filesystem::exists(fmt::format("/tmp/.X11-unix/X{}", number)))
                name_ = fmt::format(":{}", number);
        server_ = std::make_unique<DesktopProcess>(
            std::vector<std::string> {"Xvfb", name_, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        if (!eventually([&] { return run({"xdpyinfo"}).exit_code == 0; }))
            return;
        window_manager_
            = std::make_unique<DesktopProcess>(std::vector<std::string> {"env", environment(), "openbox"});
        ready_ = eventually([&] {
            return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).output.find("window id")
                != std::string::npos;
        });
    }

    bool ready() const { return ready_; }
    // "DISPLAY=:N", for a program that is to use this display.
    std::string environment() const { return "DISPLAY=" + name_; }
    // Runs an X client on this display to its end.
    testing::CommandOutput run(std::vector<std::string> argv) const
    {
        argv.insert(argv.begin(), {"env", environment()});
        return run_command(argv);
    }
    // Ends the X server: every connection to it breaks.
    void take_away()
    {
        server_.reset();
        ready_ = false;
    }

private:
    std::string name_;
    std::unique_ptr<DesktopProcess> server_;
    std::unique_ptr<DesktopProcess> window_manager_;
    bool ready_ = false;
};

class SessionEndsTheAgent : public AgentSuite {
protected:
    // The cloud listens on a free port; the relay takes the agent's.
    static void SetUpTestSuite()
    {
        start_cloud(0);
        if (suite_problem)
            return;
        relay = std::make_unique<ReportRelay>(cloud_port);
        if (auto listening = relay->start(testing::DEV_CLOUD_PORT); !listening)
            suite_problem = listening.error();
    }

    static void TearDownTestSuite()
    {
        relay.reset();
        AgentSuite::TearDownTestSuite();
    }

    void SetUp() override
    {
        AgentSuite::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(control("/_control/reset", json::object())["status"], 200);
        relay->let_reports_through();
    }

    void TearDown() override
    {
        if (relay)
            relay->let_reports_through();
        AgentSuite::TearDown();
        windows.clear();
    }

    // Every run starts with its window hidden.
    AgentProcess& start_agent(const std::vector<std::string>& environment = {})
    {
        return AgentSuite::start_agent({"--minimized"}, environment);
    }

    // A data folder whose record is paired with the cloud, as after an earlier run. Returns the device id.
    std::string prepare_paired_device()
    {
        const std::string device_id = "win_e2e-ending-" + std::to_string(getpid());
        AgentSuite::prepare_paired_device(device_id);
        return device_id;
    }

    // Opens a window of `program` ("xmessage" or "xev") titled `title` on the display that `environment`
    // names ("DISPLAY=..."), and makes it the active window.
    bool open_active_window(
        const std::string& program, const std::string& title, const std::string& environment)
    {
        std::vector<std::string> argv {"env", environment, program};
        if (program == "xmessage")
            argv.insert(argv.end(), {"-title", title, "-geometry", "+20+20", "Another application"});
        else
            argv.insert(argv.end(), {"-name", title, "-geometry", "200x120+400+20"});
        windows.push_back(std::make_unique<DesktopProcess>(argv));
        std::string window;
        const bool shown = eventually([&] {
            auto found = run_command(
                {"env", environment, "xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
            window = found.output.substr(0, found.output.find('\n'));
            return found.exit_code == 0 && !window.empty();
        });
        return shown
            && run_command({"env", environment, "xdotool", "windowactivate", "--sync", window}).exit_code
            == 0;
    }

    std::vector<QueuedReport> queue_file() const
    {
        auto reports = read_queued_report_list(data->read("queue.json"));
        return reports ? std::vector<QueuedReport>(reports->begin(), reports->end())
                       : std::vector<QueuedReport> {};
    }

    // Waits until the relay holds a report; returns its body.
    static std::optional<json> wait_for_held_report()
    {
        std::optional<json> body;
        eventually([&] {
            const auto held = relay->held();
            if (!held.empty())
                body = held.front();
            return body.has_value();
        });
        return body;
    }

    static void expect_kept(const std::vector<QueuedReport>& kept, const json& held)
    {
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].type, held["type"]);
        EXPECT_EQ(kept[0].process_name, held["processName"].get<std::string>());
        EXPECT_EQ(kept[0].app_name, held["appName"].get<std::string>());
        EXPECT_EQ(kept[0].tz_offset, held["tzOffset"].get<std::int32_t>());
    }

    static inline std::unique_ptr<ReportRelay> relay;

    std::vector<std::unique_ptr<DesktopProcess>> windows;
};

std::string test_display()
{
    const char* display = std::getenv("DISPLAY");
    return std::string("DISPLAY=") + (display ? display : "");
}

TEST_F(SessionEndsTheAgent, SigtermDuringAHeldUploadKeepsTheReportAndTheNextStartSendsIt)
{
    const auto device_id = prepare_paired_device();
    ASSERT_TRUE(open_active_window("xmessage", "e2e ending first", test_display()));
    relay->hold_reports();
    auto& agent = start_agent();
    const auto held = wait_for_held_report();
    ASSERT_TRUE(held) << agent.log();
    ASSERT_EQ((*held)["processName"], "xmessage");

    ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(agent.wait_exit(), std::optional<int>(0)) << agent.log();
    expect_kept(queue_file(), *held);
    EXPECT_NE(agent.log().find("The session ends the agent: SIGTERM received"), std::string::npos)
        << agent.log();
    EXPECT_TRUE(reports_of(device_id).empty());

    // The next start, with another window in front: the queued report of xmessage reaches the cloud (it never
    // got the held one), and the queue is empty again.
    ASSERT_TRUE(open_active_window("xev", "e2e ending second", test_display()));
    relay->let_reports_through();
    auto& next = start_agent();
    EXPECT_TRUE(eventually([&] {
        const auto accepted = reports_of(device_id);
        return std::any_of(accepted.begin(), accepted.end(), [](const json& report) {
            return report["processName"] == "xmessage";
        }) && std::any_of(accepted.begin(), accepted.end(), [](const json& report) {
            return report["processName"] == "xev";
        });
    })) << json(reports_of(device_id)).dump(1);
    EXPECT_TRUE(eventually([&] { return data->read("queue.json") == "[]"; })) << data->read("queue.json");
    EXPECT_NE(next.log().find("Loaded 1 queued reports from disk"), std::string::npos) << next.log();
    const auto accepted = reports_of(device_id);
    EXPECT_EQ(std::count_if(accepted.begin(), accepted.end(),
                  [](const json& report) { return report["processName"] == "xmessage"; }),
        1);
}

TEST_F(SessionEndsTheAgent, LossOfTheDisplayDuringAHeldUploadKeepsTheReport)
{
    const auto device_id = prepare_paired_device();
    PrivateDisplay display;
    ASSERT_TRUE(display.ready()) << "no private X display";
    ASSERT_TRUE(open_active_window("xmessage", "e2e ending display", display.environment()));
    relay->hold_reports();
    auto& agent = start_agent({display.environment()});
    const auto held = wait_for_held_report();
    ASSERT_TRUE(held) << agent.log();
    ASSERT_EQ((*held)["processName"], "xmessage");

    display.take_away();
    EXPECT_EQ(agent.wait_exit(), std::optional<int>(0)) << agent.log();
    expect_kept(queue_file(), *held);
    EXPECT_NE(agent.log().find("The session ends the agent: the connection to the X display was lost"),
        std::string::npos)
        << agent.log();
    EXPECT_TRUE(reports_of(device_id).empty());
}

} // namespace
} // namespace kestrimond
