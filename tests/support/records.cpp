/*
 * Builds fixed records in a chain, each builder starting from the one before. So the paired record
 * keeps the waiting record's device, language and pairing code.
 */
#include "support/records.hpp"

namespace kestrimond::testing {

AgentConfig unregistered_record()
{
    AgentConfig record;
    record.device_id = "win_1";
    record.language = "en";
    return record;
}

AgentConfig waiting_record()
{
    AgentConfig record = unregistered_record();
    record.pairing_code = "OLD1";
    return record;
}

AgentConfig paired_record()
{
    AgentConfig record = waiting_record();
    record.agent_token = "tok-secret";
    record.is_paired = true;
    record.parent_user_id = "p-1";
    record.child_name = "Ada";
    record.parent_name = "Pat";
    record.parent_email = "pat@example.com";
    return record;
}

QueuedReport app_change_report(const std::string& app, UtcTime built)
{
    // Uses the unregistered record's device id, and `built` formatted as RFC 3339.
    return {unregistered_record().device_id, "app_change", app, app + ".exe", "windows",
        format_rfc3339(built), 5, 60};
}

AgentConfig record_of(const SharedConfig& config)
{
    // Returned by value, so the result does not follow later changes to the shared record.
    return *config->lock();
}

} // namespace kestrimond::testing
