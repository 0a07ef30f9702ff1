/*
 * Provides helpers and a googletest fixture for end-to-end tests that run the agent against an
 * in-process development cloud. The helpers post JSON to the cloud over HTTP, read the reports the
 * cloud has accepted, and save a paired config so the agent starts already paired. The cloud and
 * its port are suite-wide static members. start_cloud records a listen failure in suite_problem,
 * and every SetUp then fails with it. Each test gets a fresh data directory and its own agent
 * processes, whose logs are printed when the test fails.
 */
#include "support/agent_suite.hpp"

#include <iostream>

#include <fmt/format.h>
#include <httplib.h>

#include "support/wait.hpp"

namespace kestrimond::testing {

using nlohmann::json;

// Returns an object with an "error" field when there is no answer, without "status", so a
// comparison of status with 200 fails; a non-JSON or non-object body comes back as "error"
// together with the HTTP status.
json post_json(int port, const std::string& path, const json& body)
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    auto answer = client.Post(path, body.dump(), "application/json");
    if (!answer)
        return {{"error", fmt::format("no answer from {}", path)}};
    // With exceptions off, bad input yields a discarded value instead of throwing.
    auto parsed = json::parse(answer->body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return {{"error", answer->body}, {"status", answer->status}};
    parsed["status"] = answer->status;
    return parsed;
}

std::vector<json> reports_of(const dev_cloud::DevCloud& cloud, const std::string& device_id)
{
    std::vector<json> bodies;
    const json state = cloud.state();
    // Keeps only bodies of reports the cloud accepted with 200 for this device, in recorded order,
    // so an index counts only those reports.
    for (const auto& report : state["reports"])
        if (report["body"].value("deviceId", "") == device_id && report["status"] == 200)
            bodies.push_back(report["body"]);
    return bodies;
}

std::optional<std::size_t> wait_for_app_change(const dev_cloud::DevCloud& cloud, const std::string& device_id,
    std::size_t from, const std::string& process_name)
{
    std::optional<std::size_t> found;
    eventually([&] {
        const auto reports = reports_of(cloud, device_id);
        // Starts at `from` so a caller can skip reports already seen, e.g. by passing the previous
        // count; stopping at the first match returns the earliest index, or nothing once
        // eventually's limit passes.
        for (std::size_t i = from; i < reports.size() && !found; ++i)
            if (reports[i].value("type", "") == "app_change" && reports[i]["processName"] == process_name)
                found = i;
        return found.has_value();
    });
    return found;
}

bool write_paired_record(
    int port, const TempDataDir& data, const std::string& device_id, const PairedRecord& paired)
{
    // Registering with a null agentToken yields a pairing code; the control endpoint then
    // completes pairing and returns the token.
    const json registered = post_json(port, "/registerAgent",
        {{"deviceId", device_id}, {"agentToken", nullptr}, {"hostname", "e2e"}, {"osVersion", "test"},
            {"platform", "windows"}});
    // EXPECT rather than ASSERT lets the function go on and report the outcome through its return
    // value.
    EXPECT_EQ(registered["status"], 200) << registered.dump();
    json pairing {{"code", registered.value("pairingCode", "")}, {"childName", "Ada"}};
    if (paired.parent_name)
        pairing["parentName"] = *paired.parent_name;
    const json answer = post_json(port, "/_control/pair", pairing);
    EXPECT_EQ(answer["status"], 200) << answer.dump();
    AgentConfig record = new_agent_config();
    record.device_id = device_id;
    record.agent_token = answer.value("agentToken", "");
    record.is_paired = true;
    record.child_name = "Ada";
    if (paired.parent_name)
        record.parent_name = *paired.parent_name;
    // adjust runs last, so a test can override any field set above.
    if (paired.adjust)
        paired.adjust(record);
    std::filesystem::create_directories(data.data_dir());
    save_config(record);
    return registered["status"] == 200 && answer["status"] == 200;
}

void AgentSuite::start_cloud(int port)
{
    cloud = std::make_unique<dev_cloud::DevCloud>();
    auto started = cloud->start(port);
    if (!started) {
        // Port 0 means any free port, so the message names none; on success the port actually
        // bound is kept.
        suite_problem = port == 0
            ? fmt::format("The development cloud cannot listen: {}", started.error())
            : fmt::format("The development cloud cannot listen on port {}: {}", port, started.error());
        return;
    }
    cloud_port = *started;
}

void AgentSuite::TearDownTestSuite()
{
    // Resetting clears a previous listen failure so it does not carry over to the next suite.
    cloud.reset();
    cloud_port = 0;
    suite_problem.reset();
}

void AgentSuite::SetUp()
{
    ASSERT_FALSE(suite_problem.has_value()) << *suite_problem;
    data = std::make_unique<TempDataDir>();
}

void AgentSuite::TearDown()
{
    // Logs are read before the agents are ended, and the agents are ended before the data
    // directory is released.
    if (HasFailure())
        for (std::size_t i = 0; i < agents.size(); ++i)
            std::cerr << "---- log of agent run " << i << " ----\n" << agents[i]->log() << "\n";
    agents.clear();
    data.reset();
}

AgentProcess& AgentSuite::start_agent(
    const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
{
    // Each run gets its own log named by its index, e.g. the second start writes agent-1.log.
    agents.push_back(std::make_unique<AgentProcess>(KESTRIMOND_AGENT_EXECUTABLE, arguments,
        data->root() / fmt::format("agent-{}.log", agents.size()), environment));
    // EXPECT still returns the object when spawning failed, with started() false.
    EXPECT_TRUE(agents.back()->started()) << "cannot start " << KESTRIMOND_AGENT_EXECUTABLE;
    return *agents.back();
}

} // namespace kestrimond::testing
