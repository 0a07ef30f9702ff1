#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"
#include "support/http.hpp"
#include "support/json_record.hpp"
#include "update_signature.hpp"

namespace kestrimond {

// The release this agent is, compared with what the manifest offers.
inline constexpr std::string_view current_version = KESTRIMOND_VERSION;
// An update is looked for at start and then every 6 hours.
inline constexpr std::chrono::seconds update_check_period {21600};
// The package may take longer than a cloud call; the download is still bounded.
inline constexpr std::chrono::minutes package_download_timeout {5};
// Where the manifest lies below the storage base address.
inline constexpr std::string_view update_manifest_path = "/kestrimond-downloads/latest.json";

// Answers are bounded while they arrive: the manifest at 64 KiB, the package at 512 MiB.
inline constexpr std::uint64_t update_manifest_limit = std::uint64_t {64} << 10;
inline constexpr std::uint64_t update_package_limit = std::uint64_t {512} << 20;

#if defined(_WIN32)
inline constexpr std::string_view update_platform = "windows-x86_64";
#else
inline constexpr std::string_view update_platform = "linux-x86_64";
#endif

// How a downloaded package is installed: the package's own helper, run as root through the elevation
// program (pkexec, which the package's policy lets the user of the active session use for this helper
// alone), given the package file and its signature file. Tests point both at test programs.
struct UpdateInstaller {
    std::filesystem::path helper;
    std::filesystem::path elevate;
};
UpdateInstaller update_installer();
void set_update_installer(UpdateInstaller installer);

// The storage base address: the build-time setting. Tests point it at their fake cloud.
std::string update_storage_base();
void set_update_storage_base(std::string base);
// The update public key setting: the build-time setting (base64 of a minisign public-key file). Tests set
// their own.
std::string update_public_key();
void set_update_public_key(std::string key);

// One platform's package in the manifest.
struct PlatformPackage {
    std::string url;
    std::string signature; // base64 of a minisign signature file
};

// The update manifest ("latest.json").
struct UpdateManifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, PlatformPackage> platforms;
};
const JsonRecordSpec<PlatformPackage>& json_spec(const PlatformPackage*);
const JsonRecordSpec<UpdateManifest>& json_spec(const UpdateManifest*);

// A semantic version (major.minor.patch, pre-release identifiers; build metadata is dropped, it does not
// take part in the order).
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
};
// Reads a version in the strict semantic-version form; nullopt when the text is not one.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// The semantic-version precedence: numbers numerically, a pre-release before its release, pre-release
// identifiers one by one (numeric before alphanumeric, numbers numerically, words in ASCII order).
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// A newer release for this platform, as the manifest offers it.
struct UpdateOffer {
    std::string version;
    std::string url;
    std::string signature;
};

// Reads the manifest at `manifest_url`. nullopt when it offers no version newer than `current`; an error on
// a transport failure, a refused status, a manifest that cannot be read, a version that is not a semantic
// version, or a newer version without a package for this platform.
std::expected<std::optional<UpdateOffer>, std::string> check_for_update(
    HttpClient* client, const std::string& manifest_url, std::string_view current);

// The package name that a release's trusted comment must give.
inline constexpr std::string_view update_package_name = "kestrimond-agent";

// Which update addresses (manifest and package) a build accepts.
enum class UpdateAddressRule {
    HttpsOnly, // every build that is not a development build
    LoopbackHttpToo, // development builds: plain http on the loopback host as well
};
// The rule of this build.
UpdateAddressRule update_address_rule();
// Whether the address may be fetched: https with a host, or under LoopbackHttpToo plain http to 127.x.y.z,
// localhost or [::1] (with no user part that could hide another host).
bool update_address_allowed(std::string_view url, UpdateAddressRule rule);

// Checks the release that the verified signature names against the offer: the agent's package, the offered
// version exactly (so an older signed package cannot be offered as a newer one) and this platform.
std::expected<void, std::string> check_release_tag(const ReleaseTag& tag, const UpdateOffer& offer);

// Installs the offered package. A copy not installed from the package (no helper) refuses at once. The
// package streams into a new folder private to the user while its signature is checked, so it is never held
// whole; once it and its trusted comment verify, its signature file is written beside it and the helper runs
// (argument vector, no shell). Blocks until the helper ends. Success means the helper installed the package;
// its refusal is the error, with its message. What was written is removed in every case.
std::expected<void, std::string> download_and_install(const UpdatePublicKey& key, const UpdateOffer& offer);

// The self-update task: checks at once and then every 6 hours; an offered update that verifies is installed
// by the helper, then info "Update installed, restarting" and the agent restarts itself (no disconnect
// signal). Every failure is the warn line "Update check failed: {}" and waits for the next tick. Sleeps on
// the clock; returns only when the clock is shut down (tests) or after restart returned (test doubles).
void run_update_task(AppHandlePtr app);

} // namespace kestrimond
