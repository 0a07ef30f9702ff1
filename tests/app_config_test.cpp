/*
 * Checks the built app configuration against what the rest of the agent relies on. It covers the
 * content security policy, built both from literal hosts and from the build settings, and the
 * product identity, whose version must parse as a semantic version because the update check
 * compares it. It also covers the single update endpoint and key taken from the build settings,
 * the one main window's fixed shape, the tray icon, and which frame operations the page is
 * granted.
 */
#include "app_config.hpp"

#include <string>

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "updater.hpp"

namespace kestrimond {
namespace {

TEST(AppConfigPolicy, DirectivesInOrderJoinedBySemicolonAndBlank)
{
    // The expected text fixes the directive order: default, connect (first argument), style (self,
    // inline, second argument), font (third argument), img, then script. Each directive is
    // followed by "; " except the last.
    EXPECT_EQ(build_content_security_policy(
                  "https://api.example.net", "https://css.example.net", "https://files.example.net"),
        "default-src 'self'; connect-src https://api.example.net; style-src 'self' 'unsafe-inline' "
        "https://css.example.net; font-src https://files.example.net; img-src 'self' data:; "
        "script-src 'self'");
}

TEST(AppConfigPolicy, BuiltFromTheBuildSettings)
{
    EXPECT_EQ(app_config().content_security_policy,
        build_content_security_policy(
            build_settings::cloud_base, build_settings::font_css_host, build_settings::font_files_host));
    // Finds the cloud base as the complete connect-src value, closed by its semicolon, so a base
    // that only appears elsewhere in the policy would not pass.
    EXPECT_NE(app_config().content_security_policy.find(
                  std::string("connect-src ") + std::string(build_settings::cloud_base) + ";"),
        std::string::npos);
}

TEST(AppConfigIdentity, ProductVersionAndIdentifier)
{
    const auto& identity = app_config().identity;
    EXPECT_EQ(identity.product_name, "Kestrimond Agent");
    // The project's version as the build hands it to the code; the update check compares it, so it must be
    // a semantic version.
    EXPECT_EQ(identity.version, KESTRIMOND_VERSION);
    EXPECT_TRUE(parse_semantic_version(identity.version).has_value()) << identity.version;
    EXPECT_EQ(identity.identifier, "com.kestrimond.agent");
    EXPECT_EQ(identity.package_name, "kestrimond-agent");
}

TEST(AppConfigUpdater, OneEndpointUnderTheStorageBaseAndTheBuildKey)
{
    const auto& updater = app_config().updater;
    ASSERT_EQ(updater.endpoints.size(), 1u);
    // The endpoint is the storage base with the manifest path appended directly, with no slash
    // added between them.
    EXPECT_EQ(updater.endpoints[0],
        std::string(build_settings::storage_base) + "/kestrimond-downloads/latest.json");
    EXPECT_EQ(updater.pubkey, build_settings::update_pubkey);
}

TEST(AppConfigWindow, OneFramelessInvisibleFixedSizeWindow)
{
    const auto& config = app_config();
    ASSERT_EQ(config.windows.size(), 1u);
    const auto* window = find_window(config, "main");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->page, "index.html");
    EXPECT_EQ(window->title, "Kestrimond Agent");
    EXPECT_EQ(window->width, 400);
    EXPECT_EQ(window->height, 700);
    EXPECT_TRUE(window->centered);
    EXPECT_FALSE(window->resizable);
    EXPECT_FALSE(window->visible);
    EXPECT_FALSE(window->decorations);
    EXPECT_FALSE(window->skip_taskbar);
    EXPECT_FALSE(window->always_on_top);
    // Lookup by window name is case-sensitive: "Main" does not find the "main" window.
    EXPECT_EQ(find_window(config, "Main"), nullptr);
}

TEST(AppConfigTray, MainIconWithTooltipAndMenuOnLeftClick)
{
    const auto& tray = app_config().tray_icon;
    ASSERT_TRUE(tray.has_value());
    EXPECT_EQ(tray->id, "main");
    EXPECT_EQ(tray->icon_path, "icons/icon.png");
    EXPECT_EQ(tray->tooltip, "Kestrimond Agent");
    EXPECT_TRUE(tray->menu_on_left_click);
}

TEST(AppConfigGrants, PageOperationsGrantedOthersRefused)
{
    const struct {
        const char* operation;
        bool granted;
    } cases[] = {
        {"frame:window|minimize", true},
        {"frame:window|hide", true},
        {"frame:window|start_dragging", true},
        {"frame:window|drawn", true},
        {"frame:app|version", true},
        {"frame:event|listen", true},
        {"frame:autostart|is_enabled", true},
        {"frame:tray|set_menu", true}, // a whole default group
        // never granted
        {"frame:window|set_size", false},
        {"frame:window|set_decorations", false},
        {"frame:updater|check", false},
        {"frame:updater|download_and_install", false},
        {"frame:shell|open", false},
        // a group name that only starts like a granted group
        {"frame:trayx|set_menu", false},
        {"frame:tray|", false},
        // agent commands are not frame operations
        {"get_status", false},
        {"window|minimize", false},
    };
    // Each failure prints the operation text, so the mismatching case is named in the output.
    for (const auto& c : cases)
        EXPECT_EQ(operation_granted(app_config(), c.operation), c.granted) << c.operation;
}

} // namespace
} // namespace kestrimond
