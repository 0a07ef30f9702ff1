#include "platform/linux/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/desktop.hpp"

namespace kestrimond {

namespace {

// Characters that make the desktop-entry rules ask for a quoted argument.
constexpr std::string_view reserved_characters = " \t\n\"'\\><~|&;$*?#()`";

std::string quote_argument(std::string_view argument)
{
    const bool needs_quotes
        = argument.empty() || argument.find_first_of(reserved_characters) != std::string_view::npos;
    std::string quoted;
    if (needs_quotes)
        quoted += '"';
    for (char c : argument) {
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\'))
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    if (needs_quotes)
        quoted += '"';
    return quoted;
}

// The escapes of a desktop-entry string value.
std::string escape_string_value(std::string_view value)
{
    std::string escaped;
    for (char c : value) {
        switch (c) {
        case '\\':
            escaped += "\\\\";
            break;
        case '\n':
            escaped += "\\n";
            break;
        case '\t':
            escaped += "\\t";
            break;
        case '\r':
            escaped += "\\r";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

std::expected<std::filesystem::path, std::string> autostart_dir()
{
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / "autostart";
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        const passwd* entry = getpwuid(getuid());
        home = entry ? entry->pw_dir : nullptr;
    }
    if (!home || home[0] != '/')
        return std::unexpected("The home folder of the user is unknown");
    return std::filesystem::path(home) / ".config" / "autostart";
}

std::string autostart_entry_name(std::string_view product_name)
{
    std::string name;
    for (char c : product_name)
        name += c == ' ' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return name + ".desktop";
}

std::string desktop_exec_value(const std::vector<std::string>& argv)
{
    std::string line;
    for (const auto& argument : argv) {
        if (!line.empty())
            line += ' ';
        line += quote_argument(argument);
    }
    return escape_string_value(line);
}

std::string autostart_entry_text(std::string_view product_name, const std::vector<std::string>& argv)
{
    // TryExec names the program itself (a path, not a command line): once the package is removed, the
    // desktop skips the entry instead of failing to start a missing program at every login.
    return fmt::format("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.0\n"
                       "Name={}\n"
                       "TryExec={}\n"
                       "Exec={}\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n",
        escape_string_value(product_name), escape_string_value(argv.empty() ? "" : argv.front()),
        desktop_exec_value(argv));
}

std::expected<bool, std::string> autostart_entry_enabled(const std::filesystem::path& entry)
{
    std::error_code error;
    if (!std::filesystem::exists(entry, error)) {
        if (error)
            return std::unexpected(error.message());
        return false;
    }
    std::ifstream file(entry);
    if (!file)
        return std::unexpected(fmt::format("{}: {}", entry.string(), std::strerror(errno)));
    std::string line;
    bool in_main_group = false;
    while (std::getline(file, line)) {
        const auto text = trim(line);
        if (text.starts_with('[')) {
            in_main_group = text == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group)
            continue;
        const auto equals = text.find('=');
        if (equals == std::string_view::npos)
            continue;
        // A desktop's own switch for the entry ("Hidden", or GNOME's) turned off counts as disabled.
        const auto key = trim(text.substr(0, equals));
        const auto value = trim(text.substr(equals + 1));
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return false;
    }
    return true;
}

std::expected<void, std::string> write_autostart_entry(
    const std::filesystem::path& entry, std::string_view product_name, const std::vector<std::string>& argv)
{
    if (auto created = desktop_files().create_private_dirs(entry.parent_path()); !created)
        return created;
    auto written = desktop_files().replace_file(entry, autostart_entry_text(product_name, argv));
    if (!written)
        return std::unexpected(written.error().message);
    return {};
}

} // namespace kestrimond
