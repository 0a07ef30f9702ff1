#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace kestrimond::testing {

// The Linux desktop for files, randomness and the data folder, with the probes scripted by the test:
// the foreground window, the idle time, the UTC offset, the host name and the browser.
class ScriptedDesktop : public Desktop {
public:
    ScriptedDesktop();

    void set_foreground(std::expected<ActiveWindow, std::string> window);
    void set_idle_seconds(std::optional<std::uint64_t> seconds);
    void set_utc_offset(std::optional<std::int32_t> minutes);
    void set_host_name(std::optional<std::string> name);
    std::vector<std::string> opened_addresses();
    int foreground_queries();

    std::expected<ActiveWindow, std::string> foreground_window() override;
    std::optional<std::uint64_t> idle_seconds() override;
    std::optional<std::int32_t> utc_offset_minutes() override;
    std::optional<std::string> host_name() override;
    std::optional<std::filesystem::path> roaming_data_dir() override;
    std::expected<void, std::string> random_bytes(std::span<std::byte> out) override;
    std::expected<void, std::string> open_in_browser(const std::string& url) override;
    std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) override;
    bool file_metadata_readable(const std::filesystem::path& file) override;
    std::expected<std::string, std::string> read_file(const std::filesystem::path& file) override;
    std::expected<void, std::string> write_file(
        const std::filesystem::path& file, std::string_view bytes) override;
    std::expected<void, std::string> rename_file(
        const std::filesystem::path& from, const std::filesystem::path& to) override;
    std::expected<void, std::string> remove_file(const std::filesystem::path& file) override;

private:
    std::shared_ptr<Desktop> inner_;
    std::mutex mutex_;
    std::expected<ActiveWindow, std::string> foreground_ = std::unexpected(std::string("no active window"));
    std::optional<std::uint64_t> idle_ = 0;
    std::optional<std::int32_t> offset_ = 0;
    std::optional<std::string> host_ = std::string("test-pc");
    std::vector<std::string> opened_;
    int queries_ = 0;
};

} // namespace kestrimond::testing
