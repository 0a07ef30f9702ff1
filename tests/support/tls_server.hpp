#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kestrimond::testing {

// An HTTPS server on 127.0.0.1 (a free port) whose certificate is made for it at start and signed by
// itself, so a client that verifies certificates refuses it. Every request that gets through is answered
// 200 "{}" and counted.
class SelfSignedHttpsServer {
public:
    SelfSignedHttpsServer();
    ~SelfSignedHttpsServer();
    SelfSignedHttpsServer(const SelfSignedHttpsServer&) = delete;
    SelfSignedHttpsServer& operator=(const SelfSignedHttpsServer&) = delete;

    // "https://127.0.0.1:PORT"
    std::string base_url() const;
    std::size_t request_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrimond::testing
