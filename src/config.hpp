#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_record.hpp"
#include "support/tasks.hpp"

namespace kestrimond {

// All run-time state that outlives a restart, mirrored to "config.json" in the data folder. Fields in
// this order are the key order of the file.
struct AgentConfig {
    std::string device_id; // "win_" + UUID; the identity in every cloud call
    std::optional<std::string> agent_token; // issued at pairing; sent in every cloud body
    bool is_paired = false;
    std::optional<std::string> parent_user_id;
    std::optional<std::string> child_name;
    std::optional<std::string> parent_name;
    std::optional<std::string> parent_email;
    std::optional<std::string> pairing_code; // from the last registration
    bool is_paused = false;
    std::optional<std::string> last_report_at; // RFC 3339 UTC of the last accepted report
    std::optional<std::string> pending_action_id;
    std::optional<std::string> pending_action_type; // "pause", "unpair" or "quit"
    std::string language = "en";
    bool quit_approved = false; // while set, the agent exits at start-up

    bool operator==(const AgentConfig&) const = default;
};

const JsonRecordSpec<AgentConfig>& json_spec(const AgentConfig*);

// The one configuration record of the process, behind a FIFO mutex, shared by every task and command.
// Every change is made under the lock and followed by save_config while the lock is still held; no holder
// keeps the lock across an HTTP request.
using SharedConfig = std::shared_ptr<FifoLocked<AgentConfig>>;
SharedConfig make_shared_config(AgentConfig record);

// The data folder: the roaming application-data folder joined with "com.kestrimond.agent", or "." joined
// with it when that folder is unknown. Worked out anew at every call; creates nothing.
std::filesystem::path agent_data_dir();
// Called at start, while this process holds the single-instance claim: makes the data folder private to
// the user again (the folder 0700; "config.json", "queue.json" and "notices.json" 0600; each only when its
// mode gave more) and removes the temporary files of the three saves. With the claim held no other writer
// of them exists, so such a file can only be left by a process that ended during a save. Never fails its
// caller: failures are logged.
void prepare_agent_data_dir();

// Reads "config.json" once at start-up; a missing, unreadable or refused file gives a fresh record, saved.
// Never fails.
AgentConfig load_config();
// Writes the record to "config.json" through "config.json.tmp" and a rename. Never fails its caller:
// every failure is logged and the record stays in memory for the next save. The caller holds the lock.
void save_config(const AgentConfig& config);
// A fresh record with a new device id.
AgentConfig new_agent_config();
// "en": the language of a file that has no `language` key.
std::string default_config_language();
// True exactly for the 15 two-letter codes ar de en es fr hi ja ko nl no pt ru sv tr zh (byte for byte).
bool is_supported_language(std::string_view code);

// Reads the text of "config.json" by the record's read rules (the error names the rule, line and column).
std::expected<AgentConfig, std::string> deserialize_agent_config(std::string_view text);
// The pretty form of "config.json": one member per line, two blanks of indent, no final line break.
std::string serialize_agent_config(const AgentConfig& config);

} // namespace kestrimond
