/*
 * Renders the development cloud's HTML pages as strings. control_page chains one builder per
 * section (pairing form, one block per device, approval requests, messages, manifest, reports),
 * and each builder reads the CloudState directly without locking; the server calls it while
 * holding its mutex. Every text that can come from an agent or a request passes through
 * escape_html, either directly or through the html and cell helpers. Each form posts to a
 * /_control/ route whose field names match the keys that the control operations read. The long
 * lists show at most LATEST entries, newest first.
 */
#include "dev-cloud/control_page.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace kestrimond::dev_cloud {

namespace {

// How many of the latest reports, messages and decided actions the page lists.
constexpr std::size_t LATEST = 20;

// The choices offered in every language menu. The field posts the chosen code as text, so the list
// decides which values the page can send, not which ones the cloud accepts.
constexpr std::array<std::string_view, 15> LANGUAGES
    = {"ar", "de", "en", "es", "fr", "hi", "ja", "ko", "nl", "no", "pt", "ru", "sv", "tr", "zh"};

// Inlined into the head of the control page. It is a raw string, so it goes into the page as
// written and is not escaped.
constexpr std::string_view STYLE = R"(
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; max-width: 75em; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 1.8em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; margin: .5em 0; } td, th { border: 1px solid #ddd; padding: .2em .5em; }
th { background: #f4f4f4; text-align: left; }
form { display: inline-block; margin: .2em 0; } form.block { display: block; } fieldset { margin: .5em 0; border: 1px solid #ccc; }
label { display: inline-block; margin: .2em .6em .2em 0; } input, select, textarea { font: inherit; }
.device { border: 1px solid #bbb; border-radius: 4px; padding: .6em 1em; margin: .8em 0; }
.paired { color: #186a1e; font-weight: bold; } .waiting { color: #8a5a00; font-weight: bold; }
.muted { color: #777; } code { background: #f4f4f4; padding: 0 .2em; }
)";

std::string html(const std::string& text)
{
    // Device fields such as the hostname and the pairing code come from the agent's registration,
    // so they are escaped before they go into markup.
    return escape_html(text);
}

std::string html(const std::optional<std::string>& text)
{
    // An absent optional, such as the parent name of an unpaired device or the last report time of
    // a device that has never reported, is shown as "-" so that the cell is not empty.
    return text ? escape_html(*text) : "-";
}

// A value of a kept request body, written for a table cell.
std::string cell(const nlohmann::json& body, const char* key)
{
    // A body is whatever JSON object the agent sent, so a key may be missing or null. Both cases
    // show "-".
    const auto found = body.find(key);
    if (found == body.end() || found->is_null())
        return "-";
    // Strings are shown without their JSON quotes. Any other type is dumped as JSON, so an idleSec
    // of 42 shows as 42 and a queued of true shows as true.
    return escape_html(found->is_string() ? found->get<std::string>() : found->dump());
}

std::string language_select(std::string_view name, std::string_view selected)
{
    // One option per entry of LANGUAGES, in list order. Only the option equal to `selected` gets
    // the selected attribute; with "de", only "de" is marked.
    std::string out = fmt::format(R"(<select name="{}">)", name);
    for (const auto code : LANGUAGES)
        out += fmt::format(R"(<option{}>{}</option>)", code == selected ? " selected" : "", code);
    return out + "</select>";
}

std::string hidden(std::string_view name, const std::string& value)
{
    // Carries an id, such as deviceId or actionId, or a fixed decision in a form, so that the
    // control knows what the button applies to. The value is escaped because ids can come from the
    // agent.
    return fmt::format(R"(<input type="hidden" name="{}" value="{}">)", name, escape_html(value));
}

std::string pair_form()
{
    // The prefilled values are only defaults for a manual test. Only the pairing code is required
    // by the browser; every other field is posted as typed.
    return fmt::format(R"(<h2>Pair a device</h2>
<form method="post" action="/_control/pair"><fieldset>
<label>Pairing code <input name="code" size="8" required></label>
<label>Child name <input name="childName" value="Alex"></label>
<label>Parent name <input name="parentName" value="Sam Parent"></label>
<label>Parent e-mail <input name="parentEmail" value="parent@example.com" size="24"></label>
<label>Language {}</label>
<button>Pair</button></fieldset></form>)",
        language_select("language", "en"));
}

std::string notice_form(const Device& device)
{
    return fmt::format(
        R"(<form class="block" method="post" action="/_control/notice"><fieldset><legend>Attach a notice</legend>{}
<label>Kind <input name="kind" value="info" size="8"></label>
<label>Title <input name="title" value="Time for a break" required></label>
<label>Body <input name="body" value="You have been playing for a while." size="36"></label><br>
<label>Why <input name="why" value="Your parent set a daily limit." size="36"></label>
<label>To do (one step per line) <textarea name="todo" rows="2" cols="30">Save your game
Take a short walk</textarea></label><br>
<label>Game <input name="gameName" size="14"></label>
<label>App <input name="appName" size="14"></label>
<label>Minutes <input name="minutes" size="5"></label>
<label>Limit <input name="limit" size="5"></label>
<button>Attach</button></fieldset></form>)",
        hidden("deviceId", device.device_id));
}

// The first line of a device block shows one of two states: paired, with the parent and the child,
// or waiting, with the pairing code that a parent must enter.
std::string device_section(const Device& device)
{
    std::string state;
    if (device.is_paired)
        state = fmt::format(R"(<span class="paired">Paired</span> with {} ({}), child {})",
            html(device.parent_name), html(device.parent_email), html(device.child_name));
    else
        state = fmt::format(R"(<span class="waiting">Waiting for pairing</span> with code <code>{}</code>)",
            html(device.pairing_code));
    // Disconnected is shown next to either state, because a paired device can also have said
    // goodbye.
    if (device.disconnected)
        state += R"( <span class="muted">(disconnected)</span>)";

    // The language form is shown for every device, paired or not, and posts the device id together
    // with the chosen code.
    std::string out
        = fmt::format(R"(<div class="device"><b>{}</b> <span class="muted">{} · {} {} · registered {}</span>
<p>{}<br>Language <code>{}</code> · last report {} · notices waiting: {}, delivered: {}</p>
<form method="post" action="/_control/language">{}{} <button>Set language</button></form>
)",
            html(device.device_id), html(device.hostname), html(device.platform), html(device.os_version),
            html(device.registered_at), state, html(device.language), html(device.last_report_at),
            device.pending_notices.size(), device.delivered_notices.size(),
            hidden("deviceId", device.device_id), language_select("language", device.language));
    // The unpair control is offered only for paired devices; an unpaired device has nothing to
    // revoke.
    if (device.is_paired)
        out += fmt::format(
            R"(<form method="post" action="/_control/unpair">{}<button>Unpair on the cloud side</button></form>)",
            hidden("deviceId", device.device_id));
    out += notice_form(device);
    return out + "</div>\n";
}

// Requests still pending get Approve and Deny buttons. Requests already decided go in a second
// table.
std::string actions_section(const CloudState& state)
{
    std::string out = "<h2>Approval requests</h2>\n";
    std::string pending;
    for (const auto& action : state.actions) {
        if (action.status != "pending")
            continue;
        // Each row has two separate forms, which differ only in their hidden decision value. A
        // single click therefore posts exactly one decision for this action.
        pending += fmt::format(R"(<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>
<form method="post" action="/_control/decide">{}{}<button>Approve</button></form>
<form method="post" action="/_control/decide">{}{}<button>Deny</button></form></td></tr>
)",
            html(action.action_id), html(action.device_id), html(action.action_type),
            html(action.requested_at), hidden("actionId", action.action_id), hidden("decision", "approved"),
            hidden("actionId", action.action_id), hidden("decision", "denied"));
    }
    // The pending table is built first and its header is written only if it has at least one row.
    if (pending.empty())
        out += R"(<p class="muted">No request waits for a decision.</p>)";
    else
        out += "<table><tr><th>Action</th><th>Device</th><th>Type</th><th>Requested</th><th>Decision</th></"
               "tr>\n"
            + pending + "</table>\n";

    std::string decided;
    std::size_t listed = 0;
    // Walks from the newest action backwards and skips the pending ones. It stops after LATEST
    // decided ones, so with 30 decided actions only the newest 20 are listed.
    for (auto action = state.actions.rbegin(); action != state.actions.rend() && listed < LATEST; ++action) {
        if (action->status == "pending")
            continue;
        decided
            += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n", html(action->action_id),
                html(action->device_id), html(action->action_type), html(action->status));
        ++listed;
    }
    // With no decided action, this table is left out entirely, without the muted placeholder used
    // above.
    if (!decided.empty())
        out += "<table><tr><th>Action</th><th>Device</th><th>Type</th><th>Outcome</th></tr>\n" + decided
            + "</table>\n";
    return out;
}

std::string messages_section(const CloudState& state)
{
    // Reflects set_rate_limit. While a retry value is set, the page says that /childMessage
    // answers 429 with that value.
    const std::string current = state.message_retry_after_sec
        ? fmt::format("answered 429 with retryAfterSec {}", *state.message_retry_after_sec)
        : std::string("accepted");
    std::string out = fmt::format(R"(<h2>Messages to the parent</h2>
<p>Messages are {}.</p>
<form method="post" action="/_control/rate-limit"><label>Refuse with retryAfterSec
<input name="retryAfterSec" size="6" placeholder="none"></label> <button>Set (empty: accept)</button></form>
)",
        current);
    // The table is left out when no message was received. The form above it is still shown.
    if (state.messages.empty())
        return out;
    out += "<table><tr><th>Received</th><th>Status</th><th>Device</th><th>Kind</th><th>Notice</th><th>Game</"
           "th>"
           "<th>App</th></tr>\n";
    // With 25 messages, first is 5 and the loop goes from index 24 down to 5, which gives 20 rows,
    // newest first. With 3 messages, first is 0 and all of them are shown. The min keeps the
    // subtraction from wrapping below zero.
    const std::size_t first = state.messages.size() - std::min(state.messages.size(), LATEST);
    // The condition `i-- > first` compares first and then decrements, so the body sees indices
    // size-1 down to first. This works even when first is 0, where a plain >= test on an unsigned
    // index would never end.
    for (std::size_t i = state.messages.size(); i-- > first;) {
        const auto& message = state.messages[i];
        out += fmt::format(
            "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
            html(message.received_at), message.status, cell(message.body, "deviceId"),
            cell(message.body, "kind"), cell(message.body, "noticeId"), cell(message.body, "gameName"),
            cell(message.body, "appName"));
    }
    return out + "</table>\n";
}

std::string manifest_section(const CloudState& state)
{
    // The form is prefilled with the manifest on offer. An absent url is shown as an empty field,
    // which is how the page stands for the default address on this server.
    return fmt::format(R"(<h2>Update manifest</h2>
<p>GET <a href="/storage/kestrimond-downloads/latest.json">/storage/kestrimond-downloads/latest.json</a>
offers version <code>{}</code> (the agent is {}).</p>
<form method="post" action="/_control/manifest"><label>Version <input name="version" value="{}" size="8"></label>
<label>Package address <input name="url" value="{}" size="40" placeholder="default: on this server"></label>
<label>Signature <input name="signature" value="{}" size="30"></label> <button>Offer</button></form>
)",
        html(state.manifest.version), CURRENT_VERSION, html(state.manifest.version),
        html(state.manifest.url.value_or("")), html(state.manifest.signature));
}

std::string reports_section(const CloudState& state)
{
    std::string out = "<h2>Last reports</h2>\n";
    if (state.reports.empty())
        return out + R"(<p class="muted">No report yet.</p>)";
    out += "<table><tr><th>Received</th><th>Status</th><th>Device</th><th>Type</th><th>Application</th>"
           "<th>Process</th><th>Idle s</th><th>Queued</th></tr>\n";
    // The same newest-first window of at most LATEST entries as for messages, applied to activity
    // reports and disconnect signals.
    const std::size_t first = state.reports.size() - std::min(state.reports.size(), LATEST);
    for (std::size_t i = state.reports.size(); i-- > first;) {
        const auto& report = state.reports[i];
        out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</"
                           "td><td>{}</td></tr>\n",
            html(report.received_at), report.status, cell(report.body, "deviceId"), cell(report.body, "type"),
            cell(report.body, "appName"), cell(report.body, "processName"), cell(report.body, "idleSec"),
            cell(report.body, "queued"));
    }
    return out + "</table>\n";
}

} // namespace

// Each of the five characters is replaced by an entity. Every other byte, including any UTF-8
// sequence, is copied unchanged. The output is never shorter than the input, which is why
// text.size() is reserved.
std::string escape_html(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string control_page(const CloudState& state)
{
    // The start time is escaped like any other value, even though the cloud sets it itself.
    std::string out = fmt::format(R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Kestrimond development cloud</title><style>{}</style></head>
<body><h1>Kestrimond development cloud</h1>
<p><a href="/_control/">Refresh</a> · <a href="/_control/state">State as JSON</a> · started {}</p>
<form method="post" action="/_control/reset"><button>Forget everything</button></form>
)",
        STYLE, html(state.started_at));
    out += pair_form();
    out += "<h2>Devices</h2>\n";
    // The placeholder sentence and the loop below do not exclude each other: an empty map gives
    // only the sentence. Devices come out in the map's order, which is sorted by device id.
    if (state.devices.empty())
        out += R"(<p class="muted">No device has registered yet.</p>)";
    for (const auto& [id, device] : state.devices)
        out += device_section(device);
    out += actions_section(state);
    out += messages_section(state);
    out += manifest_section(state);
    out += reports_section(state);
    return out + "</body></html>\n";
}

std::string refusal_page(int status, std::string_view message)
{
    // The message is the error text of a refused control, which can quote values from the form, so
    // it is escaped.
    return fmt::format(R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Refused</title></head>
<body><h1>Refused ({})</h1><p>{}</p><p><a href="/_control/">Back to the control page</a></p></body></html>
)",
        status, escape_html(message));
}

std::string site_page(std::string_view path)
{
    // The path comes straight from the request URL, so it is escaped before it is shown.
    return fmt::format(R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Kestrimond (development site)</title></head>
<body><h1>Kestrimond (development site)</h1>
<p>This page stands in for <code>{}</code> of the maker's site.</p></body></html>
)",
        escape_html(path));
}

} // namespace kestrimond::dev_cloud
