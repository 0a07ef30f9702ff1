/*
 * Each override here is one line that returns what `inner` returned, unchanged, so values, errors
 * and owned objects reach the caller exactly as `inner` produced them. A derived double overrides
 * only the calls it changes. Pointing `inner` at another Desktop reroutes all the calls it leaves
 * alone. `inner` is shared, so the test can keep its own handle on the same object.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/linux/linux_desktop.hpp"

namespace kestrimond::testing {

// A Desktop that hands every call to `inner` (the Linux desktop unless the test sets another). A test
// double derives from it and overrides only the calls it scripts, records or refuses; every other call,
// those with a default implementation included, still reaches the real system.
class ForwardingDesktop : public Desktop {
public:
    // Built once for each object when it is constructed; assigning another Desktop here redirects
    // every later forwarded call.
    std::shared_ptr<Desktop> inner = make_linux_desktop();

    std::expected<ActiveWindow, std::string> foreground_window() override
    {
        return inner->foreground_window();
    }
    // These values are whatever `inner` reports for the machine the test runs on, unless the
    // double overrides them.
    std::optional<std::uint64_t> idle_seconds() override { return inner->idle_seconds(); }
    std::optional<std::int32_t> utc_offset_minutes() override { return inner->utc_offset_minutes(); }
    std::optional<std::string> host_name() override { return inner->host_name(); }
    std::optional<std::filesystem::path> roaming_data_dir() override { return inner->roaming_data_dir(); }
    // The span is passed on as is, so `inner` fills the caller's buffer directly.
    std::expected<void, std::string> random_bytes(std::span<std::byte> out) override
    {
        return inner->random_bytes(out);
    }
    std::expected<void, std::string> open_in_browser(const std::string& url) override
    {
        return inner->open_in_browser(url);
    }

    // The file calls from here down act on the real file system through `inner` unless they are
    // overridden.
    std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) override
    {
        return inner->create_private_dirs(dir);
    }
    bool file_metadata_readable(const std::filesystem::path& file) override
    {
        return inner->file_metadata_readable(file);
    }
    std::expected<std::string, std::string> read_file(const std::filesystem::path& file) override
    {
        return inner->read_file(file);
    }
    std::expected<void, std::string> write_file(
        const std::filesystem::path& file, std::string_view bytes) override
    {
        return inner->write_file(file, bytes);
    }
    std::expected<void, std::string> write_new_file(
        const std::filesystem::path& file, std::string_view bytes) override
    {
        return inner->write_new_file(file, bytes);
    }
    std::expected<void, std::string> rename_file(
        const std::filesystem::path& from, const std::filesystem::path& to) override
    {
        return inner->rename_file(from, to);
    }
    std::expected<void, std::string> remove_file(const std::filesystem::path& file) override
    {
        return inner->remove_file(file);
    }
    std::expected<void, std::string> restrict_to_user(
        const std::filesystem::path& dir, std::span<const std::string_view> file_names) override
    {
        return inner->restrict_to_user(dir, file_names);
    }

    std::expected<std::filesystem::path, std::string> create_private_temp_dir(
        std::string_view prefix) override
    {
        return inner->create_private_temp_dir(prefix);
    }
    // Ownership of the writer moves from `inner`'s result to the caller.
    std::expected<std::unique_ptr<NewFileWriter>, std::string> create_new_file(
        const std::filesystem::path& file) override
    {
        return inner->create_new_file(file);
    }
    // Starts a real program and blocks until it ends, unless the double overrides this call.
    std::expected<ProgramResult, std::string> run_and_wait(
        const std::filesystem::path& program, const std::vector<std::string>& args) override
    {
        return inner->run_and_wait(program, args);
    }
    std::expected<void, std::string> remove_dir(const std::filesystem::path& dir) override
    {
        return inner->remove_dir(dir);
    }
};

} // namespace kestrimond::testing
