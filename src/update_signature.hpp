#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrimond {

// The release public key: an Ed25519 key and the minisign key id it signs with.
struct UpdatePublicKey {
    std::array<unsigned char, 8> key_id {};
    std::array<unsigned char, 32> key {};
};

// Reads the key setting: the base64 of a minisign public-key file (a comment line, then the base64 of "Ed",
// the key id and the key). The error says why no update can verify with it.
std::expected<UpdatePublicKey, std::string> read_update_public_key(std::string_view setting);

// A release as its signed trusted comment names it: "kestrimond-agent 1.2.17 linux-x86_64".
struct ReleaseTag {
    std::string package;
    std::string version;
    std::string platform;

    bool operator==(const ReleaseTag&) const = default;
};

// Reads a trusted comment of the release form: three words, separated by one space each.
std::expected<ReleaseTag, std::string> parse_release_tag(std::string_view trusted_comment);

// Decodes standard base64 (with padding, no white space); nullopt when the text is not that.
std::optional<std::string> decode_update_base64(std::string_view text);

// Checks a package whose bytes arrive piece by piece, so it never has to be held whole: begin with the key
// and the signature (the base64 of the .minisig file), feed the bytes in order, then finish.
//
// Only the prehashed form ("ED": the package's BLAKE2b-512 is signed, minisign's default) can be checked
// this way; a legacy "Ed" signature signs the whole package and is refused by begin. The key id, the
// signature over the package's hash and the global signature over the signature and the trusted comment
// must all verify, and the trusted comment must name a release.
class PackageVerifier {
public:
    // Fails when the signature cannot be read, is of the legacy form, or was made with another key.
    static std::expected<PackageVerifier, std::string> begin(
        const UpdatePublicKey& key, std::string_view signature);

    PackageVerifier(PackageVerifier&&) noexcept;
    PackageVerifier& operator=(PackageVerifier&&) noexcept;
    ~PackageVerifier();

    // The next bytes of the package.
    void update(std::string_view bytes);
    // The verified trusted comment's release, or why the package is refused. Ends the check: a second
    // call fails.
    std::expected<ReleaseTag, std::string> finish();

private:
    struct State;
    explicit PackageVerifier(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The whole check of a package held in memory.
std::expected<ReleaseTag, std::string> verify_update_package(
    const UpdatePublicKey& key, std::string_view signature, std::string_view package);

// The whole check of a package file, read in chunks.
std::expected<ReleaseTag, std::string> verify_update_file(
    const UpdatePublicKey& key, std::string_view signature, const std::filesystem::path& package);

} // namespace kestrimond
