/*
 * Checks minisign signatures on update packages with libsodium. read_signature turns the base64 of
 * a .minisig file into algorithm, key id, Ed25519 signature, trusted comment and global signature.
 * PackageVerifier::begin refuses another key or the legacy form and starts a BLAKE2b-512 hash;
 * update feeds package bytes in order. finish verifies the signature over the digest, then the
 * global signature over signature and trusted comment, and only then reads the comment as a
 * release tag. verify_update_package and verify_update_file run that sequence over a buffer or
 * over a file read in 64 KiB pieces.
 */
#include "update_signature.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace kestrimond {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The trailing space is part of the prefix, so the comment text starts right after it.
constexpr std::string_view trusted_prefix = "trusted comment: ";
// The package file is read in pieces of this size.
constexpr std::size_t file_chunk_bytes = 64 * 1024;

// Always returns at least one part; adjacent separators give empty parts, so "a  b" split at ' '
// is "a", "", "b", and an empty text is one empty part.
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

// The lines of a text file; a final line break ends the last line, a carriage return before a line break
// is dropped.
std::vector<std::string_view> text_lines(std::string_view text)
{
    // For "x\r\ny\n" the split is "x\r", "y", ""; the empty last part is dropped and the "\r"
    // removed, giving "x" and "y". Only one trailing empty part goes, so a blank line before the
    // end still counts.
    auto lines = split(text, '\n');
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    for (auto& line : lines)
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
    return lines;
}

std::string key_id_text(const unsigned char* key_id)
{
    // minisign shows the id as a little-endian number.
    std::uint64_t value = 0;
    // Byte 7 is shifted in first and ends up most significant, so an id whose byte 0 is 0x01 and
    // the rest zero prints as 0000000000000001; always 16 upper-case hex digits.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | key_id[i];
    return fmt::format("{:016X}", value);
}

struct MinisignSignature {
    bool prehashed = false;
    std::array<unsigned char, 8> key_id {};
    std::array<unsigned char, crypto_sign_BYTES> signature {};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature {};
};

std::expected<MinisignSignature, std::string> read_signature(std::string_view encoded)
{
    auto file = decode_update_base64(encoded);
    if (!file)
        return std::unexpected(std::string("the update signature is not base64"));
    const std::string malformed = "the update signature is malformed";
    auto lines = text_lines(*file);
    // Exactly four lines: untrusted comment, base64 of algorithm, key id and signature, trusted
    // comment, base64 of the global signature. The second must decode to 2 + 8 + 64 = 74 bytes and
    // the fourth to 64.
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return std::unexpected(malformed);
    auto signature_line = decode_update_base64(lines[1]);
    auto global_line = decode_update_base64(lines[3]);
    if (!signature_line || signature_line->size() != 2 + 8 + crypto_sign_BYTES || !global_line
        || global_line->size() != crypto_sign_BYTES)
        return std::unexpected(malformed);

    MinisignSignature out;
    const std::string_view algorithm = std::string_view(*signature_line).substr(0, 2);
    // Only the two minisign algorithm codes are accepted: "ED" for a signed BLAKE2b hash, "Ed" for
    // the legacy whole-message form.
    if (algorithm == "ED")
        out.prehashed = true;
    else if (algorithm != "Ed")
        return std::unexpected(malformed);
    // The key id sits at offset 2 and the signature at offset 10, right after the two algorithm
    // bytes.
    std::memcpy(out.key_id.data(), signature_line->data() + 2, out.key_id.size());
    std::memcpy(out.signature.data(), signature_line->data() + 10, out.signature.size());
    out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::memcpy(out.global_signature.data(), global_line->data(), out.global_signature.size());
    return out;
}

std::expected<void, std::string> ensure_sodium()
{
    // sodium_init returns 0 on first success and 1 when already initialised, so calling it before
    // each check is cheap; only a negative value is a failure.
    if (sodium_init() < 0)
        return std::unexpected(std::string("the signature library could not be initialised"));
    return {};
}

bool is_tag_word(std::string_view word)
{
    // A word is non-empty and contains no space, control character or DEL.
    return !word.empty()
        && std::all_of(word.begin(), word.end(), [](char c) { return c > ' ' && c != '\x7f'; });
}

} // namespace

std::optional<std::string> decode_update_base64(std::string_view text)
{
    // Initialises libsodium itself because it is also called before any verifier exists.
    if (sodium_init() < 0)
        return std::nullopt;
    // Every four base64 characters give at most three bytes; the three spare bytes cover a short
    // final group, and the string is cut to the decoded length afterwards.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // No characters are skipped and the whole text must be consumed.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
            nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

std::expected<UpdatePublicKey, std::string> read_update_public_key(std::string_view setting)
{
    if (auto ready = ensure_sodium(); !ready)
        return std::unexpected(ready.error());
    if (setting.empty())
        return std::unexpected(std::string("no update public key is set"));
    const std::string malformed = "the update public key is malformed";
    auto file = decode_update_base64(setting);
    if (!file)
        return std::unexpected(malformed);
    auto lines = text_lines(*file);
    // A public-key file has two lines; the second must decode to "Ed", the 8-byte key id and the
    // 32-byte key, 42 bytes in all.
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
        return std::unexpected(malformed);
    auto key_line = decode_update_base64(lines[1]);
    if (!key_line || key_line->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || !key_line->starts_with("Ed"))
        return std::unexpected(malformed);
    UpdatePublicKey key;
    std::memcpy(key.key_id.data(), key_line->data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), key_line->data() + 10, key.key.size());
    return key;
}

std::expected<ReleaseTag, std::string> parse_release_tag(std::string_view trusted_comment)
{
    auto words = split(trusted_comment, ' ');
    // For "kestrimond-agent 1.2.17 linux-x86_64" the three words become package, version and
    // platform; a doubled or trailing space makes an empty word and a fourth part, so such
    // comments are refused.
    if (words.size() != 3 || !std::all_of(words.begin(), words.end(), is_tag_word))
        return std::unexpected(fmt::format(
            "the update signature's trusted comment {:?} does not name a release", trusted_comment));
    return ReleaseTag {std::string(words[0]), std::string(words[1]), std::string(words[2])};
}

// Kept behind a pointer so the header needs no libsodium types; finished is set by the first
// finish so the hash state is never finalised twice.
struct PackageVerifier::State {
    UpdatePublicKey key;
    MinisignSignature signature;
    crypto_generichash_state hash {};
    bool finished = false;
};

PackageVerifier::PackageVerifier(std::unique_ptr<State> state)
    : state_(std::move(state))
{
}
// Defaulted here, where State is complete; a moved-from verifier has no state, so its update does
// nothing and its finish fails.
PackageVerifier::PackageVerifier(PackageVerifier&&) noexcept = default;
PackageVerifier& PackageVerifier::operator=(PackageVerifier&&) noexcept = default;
PackageVerifier::~PackageVerifier() = default;

std::expected<PackageVerifier, std::string> PackageVerifier::begin(
    const UpdatePublicKey& key, std::string_view signature)
{
    if (auto ready = ensure_sodium(); !ready)
        return std::unexpected(ready.error());
    auto parsed = read_signature(signature);
    if (!parsed)
        return std::unexpected(parsed.error());
    // Compared before any hashing, with both ids in the message in minisign's printed form.
    if (parsed->key_id != key.key_id)
        return std::unexpected(
            fmt::format("the update package was signed with another key (key id {}, expected {})",
                key_id_text(parsed->key_id.data()), key_id_text(key.key_id.data())));
    // A legacy signature covers the whole package, which would have to be held in memory to be checked.
    if (!parsed->prehashed)
        return std::unexpected(std::string("the update signature is of the legacy form; releases are signed "
                                           "prehashed (minisign's default)"));

    auto state = std::make_unique<State>();
    state->key = key;
    state->signature = std::move(*parsed);
    // No key and the 64-byte output make this plain BLAKE2b-512, the hash a prehashed minisign
    // signature covers.
    crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    return PackageVerifier(std::move(state));
}

void PackageVerifier::update(std::string_view bytes)
{
    // Bytes after finish or after a move are dropped; an empty piece would leave the hash
    // unchanged and is skipped.
    if (!state_ || state_->finished || bytes.empty())
        return;
    crypto_generichash_update(
        &state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::expected<ReleaseTag, std::string> PackageVerifier::finish()
{
    if (!state_ || state_->finished)
        return std::unexpected(std::string("the update package check has already ended"));
    // Marked before verifying, so a failed finish also ends the check.
    state_->finished = true;
    const auto& key = state_->key;
    const auto& parsed = state_->signature;

    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest {};
    crypto_generichash_final(&state_->hash, digest.data(), digest.size());
    // The package signature is checked over the 64-byte digest, not over the package bytes.
    if (crypto_sign_verify_detached(parsed.signature.data(), digest.data(), digest.size(), key.key.data())
        != 0)
        return std::unexpected(std::string("the update package does not match its signature"));

    // The trusted comment is signed together with the signature, so it cannot be changed or moved to
    // another signature.
    std::string global(parsed.signature.begin(), parsed.signature.end());
    // The signed message is the 64 signature bytes followed at once by the trusted comment's
    // bytes.
    global += parsed.trusted_comment;
    if (crypto_sign_verify_detached(parsed.global_signature.data(),
            reinterpret_cast<const unsigned char*>(global.data()), global.size(), key.key.data())
        != 0)
        return std::unexpected(std::string("the trusted comment of the update signature does not verify"));
    // A comment that verifies but is not three words still refuses the package.
    return parse_release_tag(parsed.trusted_comment);
}

std::expected<ReleaseTag, std::string> verify_update_package(
    const UpdatePublicKey& key, std::string_view signature, std::string_view package)
{
    auto verifier = PackageVerifier::begin(key, signature);
    if (!verifier)
        return std::unexpected(verifier.error());
    verifier->update(package);
    return verifier->finish();
}

std::expected<ReleaseTag, std::string> verify_update_file(
    const UpdatePublicKey& key, std::string_view signature, const std::filesystem::path& package)
{
    auto verifier = PackageVerifier::begin(key, signature);
    if (!verifier)
        return std::unexpected(verifier.error());
    std::ifstream in(package, std::ios::binary);
    if (!in)
        return std::unexpected(fmt::format("the update package {} cannot be read", package.string()));
    std::string chunk(file_chunk_bytes, '\0');
    // The last read usually comes up short and sets eof and fail, but gcount still holds its
    // bytes, so they are hashed before the loop ends; bad() then tells a read error from the
    // normal end.
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        verifier->update(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad())
        return std::unexpected(fmt::format("the update package {} cannot be read", package.string()));
    return verifier->finish();
}

} // namespace kestrimond
