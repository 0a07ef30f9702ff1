// The update helper: /usr/libexec/kestrimond-agent/install-update PACKAGE SIGNATURE, run as root through
// pkexec by the agent of a user's active session. It installs the given package only when it is a signed,
// newer release of the agent for this computer; its key, its staging folder and its tools are fixed when it
// is built, and it reads nothing of its environment.
#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "build_settings.hpp"
#include "install_update/install_update.hpp"

int main(int argc, char** argv)
{
    using namespace kestrimond;
    ::umask(077);
    if (argc != 3) {
        fmt::print(stderr, "Usage: install-update PACKAGE SIGNATURE\n");
        return 2;
    }
    if (::geteuid() != 0) {
        fmt::print(stderr, "The update helper must run as root\n");
        return 1;
    }
    InstallSetup setup {
        .staging_root = std::string(update_staging_root),
        .public_key = std::string(build_settings::update_pubkey),
    };
    auto installed = install_update(setup, argv[1], argv[2]);
    if (!installed) {
        fmt::print(stderr, "{}\n", installed.error());
        return 1;
    }
    fmt::print("Installed {} {}\n", installable_package_name, *installed);
    return 0;
}
