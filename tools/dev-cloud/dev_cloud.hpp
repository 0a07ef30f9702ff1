#pragma once

#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

// The local development cloud: an HTTP server on 127.0.0.1 that stands in for the cloud service, with
// the agent's seven endpoints, the update manifest, placeholder site pages and a control interface under
// /_control/, all state in memory. Each request is logged in one line to standard output.
namespace kestrimond::dev_cloud {

class DevCloud {
public:
    DevCloud();
    // Stops the server and waits for it.
    ~DevCloud();
    DevCloud(const DevCloud&) = delete;
    DevCloud& operator=(const DevCloud&) = delete;

    // Listens on 127.0.0.1:port (0 picks a free port) and serves on a thread of its own; returns once the
    // server accepts connections. Result: the port, or why it could not listen.
    std::expected<int, std::string> start(int port);
    // Blocks until the server has stopped.
    void wait();
    // Stops serving; the requests under way are finished first.
    void stop();

    // Publishes a package for a manual update: the manifest offers `version` with the package at
    // /storage/kestrimond-downloads/kestrimond-agent-VERSION on this server, which serves `package` there,
    // and `signature` (the base64 of its .minisig file). Takes the state lock.
    void publish(const std::string& version, std::string package, const std::string& signature);

    // Everything the cloud holds, as GET /_control/state answers. Takes the state lock.
    nlohmann::json state() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The options of a listening socket of a cloud on loopback: the address may be taken again at once (no
// SO_REUSEPORT, with which a second server would share a port in use and take half of its requests), and the
// socket is closed in programs started meanwhile, so that an agent a test starts never keeps the port after
// the cloud has gone.
void prepare_listening_socket(int socket);

} // namespace kestrimond::dev_cloud
