#include "config.hpp"

#include <array>

#include "platform/desktop.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace kestrimond {

namespace {

constexpr std::string_view app_identifier = "com.kestrimond.agent";
// Every file the agent keeps in its data folder; each is saved through its name followed by ".tmp".
constexpr std::array<std::string_view, 3> data_file_names {"config.json", "queue.json", "notices.json"};

} // namespace

const JsonRecordSpec<AgentConfig>& json_spec(const AgentConfig*)
{
    using C = AgentConfig;
    // In the array form the optional texts that have no default must be present (null is fine); the
    // fields given a default here may be missing from its end.
    static const JsonRecordSpec<AgentConfig> spec {
        "AgentConfig",
        {
            field("device_id", &C::device_id, required),
            field("agent_token", &C::agent_token, optional_field),
            field("is_paired", &C::is_paired, required),
            field("parent_user_id", &C::parent_user_id, optional_field),
            field("child_name", &C::child_name, optional_field),
            field("parent_name", &C::parent_name, defaulted(std::optional<std::string> {})),
            field("parent_email", &C::parent_email, defaulted(std::optional<std::string> {})),
            field("pairing_code", &C::pairing_code, optional_field),
            field("is_paused", &C::is_paused, required),
            field("last_report_at", &C::last_report_at, optional_field),
            field("pending_action_id", &C::pending_action_id, defaulted(std::optional<std::string> {})),
            field("pending_action_type", &C::pending_action_type, defaulted(std::optional<std::string> {})),
            field("language", &C::language, defaulted(default_config_language())),
            field("quit_approved", &C::quit_approved, defaulted(false)),
        },
    };
    return spec;
}

SharedConfig make_shared_config(AgentConfig record)
{
    return std::make_shared<FifoLocked<AgentConfig>>(std::move(record));
}

std::filesystem::path agent_data_dir()
{
    auto roaming = desktop_files().roaming_data_dir();
    std::filesystem::path base = roaming ? *roaming : std::filesystem::path(".");
    return base / app_identifier;
}

std::expected<AgentConfig, std::string> deserialize_agent_config(std::string_view text)
{
    return read_json<AgentConfig>(text);
}

std::string serialize_agent_config(const AgentConfig& config)
{
    return write_json(to_json(config), JsonLayout::Pretty);
}

void prepare_agent_data_dir()
{
    auto log = log_for(target::config);
    const auto dir = agent_data_dir();
    if (auto restricted = desktop_files().restrict_to_user(dir, data_file_names); !restricted)
        log->warn("Failed to make the data folder {} private: {}", dir.string(), restricted.error());
    for (auto name : data_file_names) {
        // The removal takes the name only: a link left in its place is removed, never followed. Most
        // starts find nothing to remove, which is no failure.
        auto temporary = dir / (std::string(name) + ".tmp");
        if (auto removed = desktop_files().remove_file(temporary); removed)
            log->info("Removed {}, left by a save that did not end", temporary.string());
        else if (desktop_files().file_metadata_readable(temporary))
            log->warn("Failed to remove {}: {}", temporary.string(), removed.error());
    }
}

AgentConfig load_config()
{
    auto log = log_for(target::config);
    auto path = agent_data_dir() / "config.json";
    auto fresh = [] {
        AgentConfig config = new_agent_config();
        save_config(config);
        return config;
    };
    if (!desktop_files().file_metadata_readable(path))
        return fresh();
    auto bytes = desktop_files().read_file(path);
    if (!bytes) {
        log->warn("Failed to read config: {}, creating default", bytes.error());
        return fresh();
    }
    if (!is_valid_utf8(*bytes)) {
        log->warn("Failed to read config: {}, creating default", "stream did not contain valid UTF-8");
        return fresh();
    }
    auto parsed = deserialize_agent_config(*bytes);
    if (!parsed) {
        log->warn("Failed to parse config: {}, creating default", parsed.error());
        return fresh();
    }
    log->info("Config loaded from {}", path.string());
    return std::move(*parsed);
}

void save_config(const AgentConfig& config)
{
    auto log = log_for(target::config);
    auto dir = agent_data_dir();
    if (auto made = desktop_files().create_private_dirs(dir); !made) {
        log->error("Failed to create config dir {}: {}", dir.string(), made.error());
        return;
    }
    auto target_path = dir / "config.json";
    // The temporary file is created exclusively: a save never writes into one that another writer still
    // uses. A refused rename still brings the content to "config.json" by a write in place.
    auto saved = desktop_files().replace_file(
        target_path, serialize_agent_config(config), {.write_in_place_when_rename_fails = true});
    if (saved)
        return;
    if (saved.error().step == ReplaceError::Step::write_temporary)
        log->error("Failed to write temp config to {}: {}", (dir / "config.json.tmp").string(),
            saved.error().message);
    else
        log->error("Failed to rename temp config: {}", saved.error().message);
}

AgentConfig new_agent_config()
{
    AgentConfig config;
    config.device_id = "win_" + new_uuid_v4();
    config.language = "en";
    return config;
}

std::string default_config_language()
{
    return "en";
}

bool is_supported_language(std::string_view code)
{
    static constexpr std::array<std::string_view, 15> codes {
        "ar", "de", "en", "es", "fr", "hi", "ja", "ko", "nl", "no", "pt", "ru", "sv", "tr", "zh"};
    if (code.size() != 2)
        return false;
    for (auto known : codes)
        if (known == code)
            return true;
    return false;
}

} // namespace kestrimond
