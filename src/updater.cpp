/*
 * Looks for a newer release in a JSON manifest, then downloads, verifies and installs it through a
 * privileged helper. Storage base, public key and installer paths sit in a mutex-guarded singleton
 * that tests can replace. run_update_task calls check_and_install on each tick: the key is read,
 * the manifest fetched from an allowed address and its semantic version compared with
 * current_version. Only a newer release for this platform reaches download_and_install, which
 * streams the package into a private temporary folder while hashing it. It then checks signature
 * and signed release tag and runs the helper under the elevation program.
 */
#include "updater.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "build_settings.hpp"
#include "platform/desktop.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"

namespace kestrimond {

// The platforms of the manifest: an object keyed by platform name. Like a record, a name given twice is
// refused rather than one of the two being taken silently.
template <> struct JsonValue<std::map<std::string, PlatformPackage>> {
    // Members are read in manifest order; each value must be a PlatformPackage record, and a
    // second member with an existing name stops the read with an error pointing at that key.
    static std::expected<std::map<std::string, PlatformPackage>, JsonReadError> read(const JsonNode& node)
    {
        if (node.type != JsonNode::Type::Object)
            return std::unexpected(invalid_type(node, "a map"));
        std::map<std::string, PlatformPackage> out;
        for (std::size_t m = 0; m < node.members.size(); ++m) {
            const auto& [name, value] = node.members[m];
            auto package = JsonValue<PlatformPackage>::read(value);
            if (!package)
                return std::unexpected(package.error());
            if (!out.emplace(name, std::move(*package)).second) {
                // Falls back to no_position when the node carries fewer key offsets than members.
                std::size_t at = m < node.key_offsets.size() ? node.key_offsets[m] : no_position;
                return std::unexpected(JsonReadError {fmt::format("duplicate field `{}`", name), at});
            }
        }
        return out;
    }
    static nlohmann::ordered_json write(const std::map<std::string, PlatformPackage>& platforms)
    {
        auto out = nlohmann::ordered_json::object();
        // std::map iterates by name, so platforms are written in sorted order whatever order they
        // were read in.
        for (const auto& [name, package] : platforms)
            out[name] = JsonValue<PlatformPackage>::write(package);
        return out;
    }
};

const JsonRecordSpec<PlatformPackage>& json_spec(const PlatformPackage*)
{
    static const JsonRecordSpec<PlatformPackage> spec {"PlatformPackage",
        {
            field("url", &PlatformPackage::url, required),
            field("signature", &PlatformPackage::signature, required),
        }};
    return spec;
}

const JsonRecordSpec<UpdateManifest>& json_spec(const UpdateManifest*)
{
    // version and platforms must be present; notes and pub_date may be absent.
    static const JsonRecordSpec<UpdateManifest> spec {"UpdateManifest",
        {
            field("version", &UpdateManifest::version, required),
            field("notes", &UpdateManifest::notes, optional_field),
            field("pub_date", &UpdateManifest::pub_date, optional_field),
            field("platforms", &UpdateManifest::platforms, required),
        }};
    return spec;
}

namespace {

// The manifest is fetched like a cloud call, with the same total timeout.
constexpr std::chrono::seconds manifest_request_timeout {15};
// Prefix given to create_private_temp_dir for each download's folder.
constexpr std::string_view update_folder_prefix = "kestrimond-update-";
constexpr std::string_view package_file_name = "kestrimond-agent.deb";
constexpr std::string_view signature_file_name = "kestrimond-agent.deb.minisig";
// The package's helper and the program that runs it as root.
constexpr std::string_view installed_helper = "/usr/libexec/kestrimond-agent/install-update";
constexpr std::string_view elevation_program = "/usr/bin/pkexec";
// The most of the helper's message that goes into the error text.
constexpr std::size_t helper_message_limit = 1000;

// Defaults come from build_settings; the mutex guards all three fields, and every accessor below
// copies a value out or in under it.
struct Settings {
    std::mutex mutex;
    std::string storage_base {build_settings::storage_base};
    std::string public_key {build_settings::update_pubkey};
    UpdateInstaller installer {
        std::filesystem::path(installed_helper), std::filesystem::path(elevation_program)};
};

Settings& settings()
{
    // A function-local static is built once, on first use, even when threads race to call this.
    static Settings instance;
    return instance;
}

// Semantic versions ---------------------------------------------------------------------------------------

bool is_digits(std::string_view text)
{
    return !text.empty()
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric identifier: digits without a leading zero (a lone "0" is one), within 64 bits.
std::optional<std::uint64_t> read_number(std::string_view text)
{
    // "0" passes and "01" does not; "18446744073709551616", one past the 64-bit maximum, fails in
    // from_chars as out of range.
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool is_identifier_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Always at least one part: "a..b" at '.' gives "a", "", "b", and an empty text gives one empty
// part, which valid_identifiers then refuses.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// Dot-separated identifiers, none empty, of [0-9A-Za-z-] only.
bool valid_identifiers(std::string_view text)
{
    for (auto identifier : split(text, '.'))
        if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), is_identifier_char))
            return false;
    return true;
}

// Installing ---------------------------------------------------------------------------------------------

// Removes the files of a download and its folder when the install step ends, whatever its outcome.
struct RemoveWhenDone {
    RemoveWhenDone(std::filesystem::path dir, std::vector<std::filesystem::path> paths)
        : folder(std::move(dir))
        , files(std::move(paths))
    {
    }
    RemoveWhenDone(const RemoveWhenDone&) = delete;
    RemoveWhenDone& operator=(const RemoveWhenDone&) = delete;
    ~RemoveWhenDone()
    {
        // Files are removed before the folder so it is empty by then; a file that was never
        // created is skipped, and every removal error is ignored.
        for (const auto& file : files)
            if (desktop_files().file_metadata_readable(file))
                (void)desktop_files().remove_file(file);
        (void)desktop_files().remove_dir(folder);
    }

    std::filesystem::path folder;
    std::vector<std::filesystem::path> files;
};

// What the helper (or the elevation program) said: its non-empty lines joined by spaces, cut to 1,000
// bytes; its exit code when it said nothing.
std::string helper_message(const ProgramResult& result)
{
    std::string message;
    // Each line is trimmed of blanks, tabs and a trailing carriage return, and empty lines are
    // dropped: " a \n\n b\r\n" becomes "a b".
    for (auto line : split(result.output, '\n')) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty())
            continue;
        if (!message.empty())
            message += ' ';
        message += line;
    }
    if (message.empty())
        return fmt::format("the update helper ended with exit code {}", result.exit_code);
    if (message.size() > helper_message_limit) {
        // If byte 1000 is a UTF-8 continuation byte, cut steps back to the sequence's lead byte,
        // so a two-byte character at bytes 999 and 1000 leaves 999 bytes plus the ellipsis.
        std::size_t cut = helper_message_limit;
        // Not inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
            --cut;
        message = message.substr(0, cut) + "…";
    }
    return message;
}

// The task -------------------------------------------------------------------------------------------------

enum class CheckOutcome { NoUpdate, Installed };

// Order: key, HTTP client, address rule, manifest, version comparison, then download; each failure
// returns its text for run_update_task to log.
std::expected<CheckOutcome, std::string> check_and_install()
{
    // An unusable key fails every check before anything is fetched: no package could verify.
    auto key = read_update_public_key(update_public_key());
    if (!key)
        return std::unexpected(key.error());
    // The manifest body is capped at update_manifest_limit and redirects are followed.
    auto client = HttpClient::build({.total_timeout = manifest_request_timeout,
        .follow_redirects = true,
        .max_body_bytes = update_manifest_limit});
    if (!client)
        return std::unexpected(fmt::format("the HTTP client could not be built: {}", client.error()));
    const std::string manifest_url = update_storage_base() + std::string(update_manifest_path);
    if (!update_address_allowed(manifest_url, update_address_rule()))
        return std::unexpected(fmt::format("the update manifest address {:?} is not https", manifest_url));
    auto offer = check_for_update(client.value().get(), manifest_url, current_version);
    if (!offer)
        return std::unexpected(offer.error());
    // An empty offer means the manifest's version is not newer than the running one.
    if (!*offer)
        return CheckOutcome::NoUpdate;

    log_for(target::lib)->info("Update available: {}", (*offer)->version);
    if (auto installed = download_and_install(*key, **offer); !installed)
        return std::unexpected(installed.error());
    return CheckOutcome::Installed;
}

} // namespace

// Each getter copies its value under the settings lock, and each setter replaces it whole under
// the same lock.
std::string update_storage_base()
{
    std::lock_guard lock(settings().mutex);
    return settings().storage_base;
}

void set_update_storage_base(std::string base)
{
    std::lock_guard lock(settings().mutex);
    settings().storage_base = std::move(base);
}

std::string update_public_key()
{
    std::lock_guard lock(settings().mutex);
    return settings().public_key;
}

void set_update_public_key(std::string key)
{
    std::lock_guard lock(settings().mutex);
    settings().public_key = std::move(key);
}

UpdateInstaller update_installer()
{
    std::lock_guard lock(settings().mutex);
    return settings().installer;
}

void set_update_installer(UpdateInstaller installer)
{
    std::lock_guard lock(settings().mutex);
    settings().installer = std::move(installer);
}

// For "1.2.3-rc.1+build.5" the build part "build.5" is checked and dropped, "rc.1" becomes the
// pre-release identifiers "rc" and "1", and the core gives 1, 2, 3.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text)
{
    // Build metadata: after the first "+", identifiers that take no part in the order.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        if (!valid_identifiers(text.substr(plus + 1)))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    std::string_view pre_release;
    bool has_pre_release = false;
    // The first '-' left after removing build metadata starts the pre-release, so later hyphens
    // stay in it: "1.0.0-rc-1" has the single identifier "rc-1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        pre_release = text.substr(dash + 1);
        has_pre_release = true;
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3)
        return std::nullopt;
    auto major = read_number(core[0]);
    auto minor = read_number(core[1]);
    auto patch = read_number(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;

    SemanticVersion version {*major, *minor, *patch, {}};
    if (has_pre_release) {
        if (!valid_identifiers(pre_release))
            return std::nullopt;
        for (auto identifier : split(pre_release, '.')) {
            // A numeric identifier must not have a leading zero.
            if (is_digits(identifier) && !read_number(identifier))
                return std::nullopt;
            version.pre_release.emplace_back(identifier);
        }
    }
    return version;
}

// Core numbers decide first; build metadata takes no part because it is not stored.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b)
{
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    // A release ranks above every pre-release of it.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // Identifiers are compared pairwise: two numeric ones by value, so "2" is below "10"; a
    // numeric one below an alphanumeric one; two alphanumeric ones by byte order. Example order:
    // 1.0.0-alpha, 1.0.0-alpha.1, 1.0.0-beta, 1.0.0-beta.2, 1.0.0-beta.11, 1.0.0.
    for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
        const auto& x = a.pre_release[i];
        const auto& y = b.pre_release[i];
        const bool x_number = is_digits(x);
        const bool y_number = is_digits(y);
        std::strong_ordering order = std::strong_ordering::equal;
        if (x_number && y_number)
            order = *read_number(x) <=> *read_number(y);
        else if (x_number != y_number)
            order = x_number ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            order = x.compare(y) <=> 0;
        if (order != 0)
            return order;
    }
    // When every shared identifier is equal, the longer list ranks higher: alpha.1 above alpha.
    return a.pre_release.size() <=> b.pre_release.size();
}

// Returns an offer only for a strictly newer version; an equal or older one gives an empty
// optional, not an error.
std::expected<std::optional<UpdateOffer>, std::string> check_for_update(
    HttpClient* client, const std::string& manifest_url, std::string_view current)
{
    if (!client)
        return std::unexpected(std::string("the HTTP client could not be built"));
    auto response = client->get(manifest_url);
    if (!response)
        return std::unexpected(fmt::format("the update manifest could not be fetched: {}", response.error()));
    if (!response->accepted())
        return std::unexpected(
            fmt::format("the update manifest was refused ({})", status_text(response->status)));
    if (!response->body)
        return std::unexpected(
            fmt::format("the update manifest could not be fetched: {}", response->body.error()));
    auto manifest = read_json<UpdateManifest>(*response->body);
    if (!manifest)
        return std::unexpected(fmt::format("the update manifest cannot be read: {}", manifest.error()));

    auto offered = parse_semantic_version(manifest->version);
    if (!offered)
        return std::unexpected(
            fmt::format("the update manifest's version {:?} is not a semantic version", manifest->version));
    auto running = parse_semantic_version(current);
    if (!running)
        return std::unexpected(fmt::format("the running version {:?} is not a semantic version", current));
    // The platform is looked up only after the version comparison, so a manifest lacking this
    // platform is an error only when it offers a newer release.
    if (compare_versions(*offered, *running) != std::strong_ordering::greater)
        return std::optional<UpdateOffer> {};

    auto package = manifest->platforms.find(std::string(update_platform));
    if (package == manifest->platforms.end())
        return std::unexpected(fmt::format("the update manifest has no package for {}", update_platform));
    return std::optional<UpdateOffer> {
        UpdateOffer {manifest->version, package->second.url, package->second.signature}};
}

UpdateAddressRule update_address_rule()
{
    // Development builds may also use plain http to this computer; all others need https.
    return build_settings::development_build ? UpdateAddressRule::LoopbackHttpToo
                                             : UpdateAddressRule::HttpsOnly;
}

bool update_address_allowed(std::string_view url, UpdateAddressRule rule)
{
    auto lower = [](std::string_view text) {
        std::string out(text);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    auto authority_of
        = [&](std::string_view rest) { return lower(rest.substr(0, rest.find_first_of("/?#"))); };
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return false;
    const std::string scheme = lower(url.substr(0, scheme_end));
    const std::string authority = authority_of(url.substr(scheme_end + 3));
    // An empty authority or one starting with ':' has no host and is refused for every scheme.
    if (authority.empty() || authority.starts_with(':'))
        return false;
    if (scheme == "https")
        return true;
    if (scheme != "http" || rule != UpdateAddressRule::LoopbackHttpToo)
        return false;

    // Plain http only to this computer: the host, then at most a port.
    std::string_view host = authority;
    if (host.find('@') != std::string_view::npos)
        return false;
    if (host.starts_with("[::1]"))
        host.remove_prefix(5);
    else if (host.starts_with("localhost"))
        host.remove_prefix(9);
    else {
        // 127.x.y.z, each part a number up to 255.
        int parts = 0;
        while (parts < 4) {
            std::size_t digits = 0;
            // Counting goes up to four digits so that a part such as "1270" is refused as too
            // long.
            while (digits < host.size() && digits < 4 && host[digits] >= '0' && host[digits] <= '9')
                ++digits;
            if (digits == 0 || digits > 3)
                return false;
            unsigned value = 0;
            std::from_chars(host.data(), host.data() + digits, value);
            if (value > 255 || (parts == 0 && value != 127))
                return false;
            host.remove_prefix(digits);
            if (++parts < 4) {
                if (!host.starts_with('.'))
                    return false;
                host.remove_prefix(1);
            }
        }
    }
    if (host.empty())
        return true;
    return host.size() > 1 && host[0] == ':' && is_digits(host.substr(1));
}

// Binds the signed trusted comment to the offer: package name, the manifest's version string
// compared exactly, and this build's platform must all match.
std::expected<void, std::string> check_release_tag(const ReleaseTag& tag, const UpdateOffer& offer)
{
    if (tag.package != update_package_name)
        return std::unexpected(
            fmt::format("the update package is {:?}, not {}", tag.package, update_package_name));
    if (tag.version != offer.version)
        return std::unexpected(fmt::format(
            "the update package is version {:?}, but the manifest offers {:?}", tag.version, offer.version));
    if (tag.platform != update_platform)
        return std::unexpected(
            fmt::format("the update package is for {:?}, not {}", tag.platform, update_platform));
    return {};
}

std::expected<void, std::string> download_and_install(const UpdatePublicKey& key, const UpdateOffer& offer)
{
    // The package address comes from the manifest, so it gets its own check here.
    if (!update_address_allowed(offer.url, update_address_rule()))
        return std::unexpected(fmt::format("the update package address {:?} is not https", offer.url));
    const UpdateInstaller installer = update_installer();
    // A missing helper means this copy was not installed from the package, so there is nothing to
    // run the update with.
    if (!desktop_files().file_metadata_readable(installer.helper))
        return std::unexpected(
            std::string("updates come with the installed package, and this copy was not installed from it"));
    // A signature that cannot verify (another key, the legacy form) is refused before anything is fetched.
    auto verifier = PackageVerifier::begin(key, offer.signature);
    if (!verifier)
        return std::unexpected(verifier.error());
    // The decoded .minisig file is kept to be written beside the package for the helper.
    auto signature_file = decode_update_base64(offer.signature);
    if (!signature_file)
        return std::unexpected(std::string("the update signature is not base64"));

    // The package client has its own timeout and body cap, separate from the manifest's.
    auto client = HttpClient::build({.total_timeout = package_download_timeout,
        .follow_redirects = true,
        .max_body_bytes = update_package_limit});
    if (!client)
        return std::unexpected(fmt::format("the update package could not be downloaded: {}", client.error()));
    auto folder = desktop_files().create_private_temp_dir(update_folder_prefix);
    if (!folder)
        return std::unexpected(fmt::format("the update folder could not be created: {}", folder.error()));
    // Fixed names: nothing from the manifest becomes part of a path.
    const std::filesystem::path package = *folder / package_file_name;
    const std::filesystem::path signature = *folder / signature_file_name;
    // Declared once the folder exists, so the folder and both files are removed on every return
    // below, including after the helper has run.
    const RemoveWhenDone cleanup {*folder, {package, signature}};

    auto writer = desktop_files().create_new_file(package);
    if (!writer)
        return std::unexpected(fmt::format("the update package could not be written: {}", writer.error()));
    std::string write_error;
    // Each chunk is hashed and then written; returning false from the callback stops the download
    // at the first write failure.
    auto response = (*client)->get_streamed(offer.url, [&](std::string_view chunk) {
        verifier->update(chunk);
        if (auto written = (*writer)->write(chunk); !written) {
            write_error = written.error();
            return false;
        }
        return true;
    });
    // Checked before the response so that a download stopped by the callback is reported as the
    // write failure behind it.
    if (!write_error.empty())
        return std::unexpected(fmt::format("the update package could not be written: {}", write_error));
    if (!response)
        return std::unexpected(
            fmt::format("the update package could not be downloaded: {}", response.error()));
    if (!response->accepted())
        return std::unexpected(
            fmt::format("the update package was refused ({})", status_text(response->status)));
    if (!response->body)
        return std::unexpected(
            fmt::format("the update package could not be downloaded: {}", response->body.error()));
    // The file is finished before the signature is checked, so the helper later gets a complete
    // package.
    if (auto finished = (*writer)->finish(); !finished)
        return std::unexpected(fmt::format("the update package could not be written: {}", finished.error()));

    // Verification needs every byte, so it comes only after the whole download; a refused package
    // is removed by cleanup.
    auto release = verifier->finish();
    if (!release)
        return std::unexpected(release.error());
    if (auto matches = check_release_tag(*release, offer); !matches)
        return std::unexpected(matches.error());

    // The signature file is written only after the package has verified.
    if (auto written = desktop_files().write_new_file(signature, *signature_file, {}); !written)
        return std::unexpected(fmt::format("the update signature could not be written: {}", written.error()));
    // The elevation program runs the helper with the package and signature paths, and this call
    // waits for it to end.
    auto ran = desktop_system().run_and_wait(
        installer.elevate, {installer.helper.string(), package.string(), signature.string()});
    if (!ran)
        return std::unexpected(fmt::format("the update helper could not be started: {}", ran.error()));
    // A non-zero exit puts the helper's own output into the error through helper_message.
    if (ran->exit_code != 0)
        return std::unexpected(fmt::format("the update could not be installed: {}", helper_message(*ran)));
    return {};
}

void run_update_task(AppHandlePtr app)
{
    // Each tick runs one check; the loop ends when tick returns false.
    Interval interval(update_check_period);
    while (interval.tick()) {
        auto outcome = check_and_install();
        if (!outcome) {
            // Not retried before the next regular tick.
            log_for(target::lib)->warn("Update check failed: {}", outcome.error());
            continue;
        }
        if (*outcome == CheckOutcome::Installed) {
            // The new release is in place; the agent starts again as it, without a disconnect signal.
            log_for(target::lib)->info("Update installed, restarting");
            // No further ticks: the task returns right after asking the app to restart.
            app->restart();
            return;
        }
    }
}

} // namespace kestrimond
