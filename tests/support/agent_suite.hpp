#pragma once

#include <functional>
#include <memory>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "dev-cloud/dev_cloud.hpp"
#include "support/agent_process.hpp"
#include "support/temp_data_dir.hpp"

namespace kestrimond::testing {

// The port the development build of the agent talks to.
constexpr int DEV_CLOUD_PORT = 8787;

// Posts `body` to `path` on 127.0.0.1:`port` and returns the JSON answer with its HTTP status under
// "status"; {"error": ...} when nothing answers or the answer is not a JSON object.
nlohmann::json post_json(int port, const std::string& path, const nlohmann::json& body);

// The bodies of the activity reports the cloud accepted from the device, oldest first.
std::vector<nlohmann::json> reports_of(const dev_cloud::DevCloud& cloud, const std::string& device_id);

// Waits for an "app_change" report naming `process_name` among the device's reports from position `from`
// on; returns the position of the first one.
std::optional<std::size_t> wait_for_app_change(const dev_cloud::DevCloud& cloud, const std::string& device_id,
    std::size_t from, const std::string& process_name);

// What a paired record that a case prepares holds beyond the device id.
struct PairedRecord {
    // The child's name is "Ada". The parent's is sent with the pairing and kept in the record when given.
    std::optional<std::string> parent_name;
    // Changes the record before it is saved.
    std::function<void(AgentConfig&)> adjust;
};

// Registers `device_id` with the cloud on `port`, pairs it and saves a record paired with it in `data`'s
// data folder, as after an earlier run: the agent starts monitoring at once. False, with a failure of the
// test, when the cloud refused a step.
bool write_paired_record(
    int port, const TempDataDir& data, const std::string& device_id, const PairedRecord& paired = {});

// The frame of the end-to-end suites: the development cloud runs in the test process for the whole suite,
// each case gets a temporary data folder and starts the real program in it, and a failed case prints the log
// of every run of the program it started.
class AgentSuite : public ::testing::Test {
protected:
    // Starts the cloud on `port` (0: a free one). A problem is kept in `suite_problem`, which fails every
    // case at its start.
    static void start_cloud(int port = DEV_CLOUD_PORT);
    static void SetUpTestSuite() { start_cloud(); }
    static void TearDownTestSuite();

    // A suite's own SetUp calls this first and returns when it failed (HasFatalFailure).
    void SetUp() override;
    // A suite's own TearDown calls this last.
    void TearDown() override;

    // Starts a run of the program in the data folder; its log goes to agent-<n>.log there.
    AgentProcess& start_agent(
        const std::vector<std::string>& arguments = {}, const std::vector<std::string>& environment = {});

    // A request to the cloud itself (its control endpoints or the agent's API).
    static nlohmann::json control(const std::string& path, const nlohmann::json& body)
    {
        return post_json(cloud_port, path, body);
    }

    // write_paired_record for this case's data folder and the suite's cloud.
    bool prepare_paired_device(const std::string& device_id, const PairedRecord& paired = {})
    {
        return write_paired_record(cloud_port, *data, device_id, paired);
    }

    // The same of the suite's cloud.
    static std::vector<nlohmann::json> reports_of(const std::string& device_id)
    {
        return testing::reports_of(*cloud, device_id);
    }
    static std::optional<std::size_t> wait_for_app_change(
        const std::string& device_id, std::size_t from, const std::string& process_name)
    {
        return testing::wait_for_app_change(*cloud, device_id, from, process_name);
    }

    static inline std::unique_ptr<dev_cloud::DevCloud> cloud;
    static inline int cloud_port = 0;
    static inline std::optional<std::string> suite_problem;

    std::unique_ptr<TempDataDir> data;
    std::vector<std::unique_ptr<AgentProcess>> agents;
};

} // namespace kestrimond::testing
