// The update helper: /usr/libexec/kestrimond-agent/install-update PACKAGE SIGNATURE, run as root through
// pkexec by the agent of a user's active session. It installs the given package only when it is a signed
// release of the agent for this computer, newer than the installed one; its key, its staging folder, its
// version and its tools are fixed when it is built. Of its environment it reads only PKEXEC_UID, which
// pkexec sets itself: the package and the signature are opened with that user's rights.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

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
    // Before anything is done: from here on the terminal of the caller cannot stop or end the helper.
    if (auto held = hold_against_the_terminal(); !held) {
        fmt::print(stderr, "{}\n", held.error());
        return 1;
    }
    const char* pkexec_uid = std::getenv("PKEXEC_UID");
    auto caller = caller_named_by(pkexec_uid ? std::optional<std::string_view>(pkexec_uid) : std::nullopt);
    if (!caller) {
        fmt::print(stderr, "{}\n", caller.error());
        return 1;
    }
    InstallSetup setup {
        .staging_root = std::string(update_staging_root),
        .public_key = std::string(build_settings::update_pubkey),
        .helper_version = KESTRIMOND_VERSION,
    };
    auto installed = install_update(setup, *caller, argv[1], argv[2]);
    if (!installed) {
        fmt::print(stderr, "{}\n", installed.error());
        return 1;
    }
    fmt::print("Installed {} {}\n", installable_package_name, *installed);
    return 0;
}
