#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "app_config.hpp"
#include "platform/embedded_file.hpp"
#include "platform/linux/main_window.hpp"
#include "platform/page_bridge.hpp"

// GTK types of the accessors below, declared here so that this header pulls in no GTK header.
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kestrimond {

// The host of the window's page: <scheme>://app/<file>.
inline constexpr const char* page_host = "app";

// The page's ground colour (the background of its style sheet, read from it at build time): the colour of
// the window before the page is drawn.
inline constexpr const char* page_ground_colour = "#" KESTRIMOND_PAGE_GROUND;

// What a page view serves and where it sends the page's calls.
struct PageViewSetup {
    std::string uri_scheme; // the page is served as <scheme>://app/<file>
    std::string content_security_policy;
    std::span<const EmbeddedFile> page_files;
    PageBridge& bridge; // outlives the view
};

// The window's web view and its page (platform/linux/window/page_view.hpp), made by a PageViewFactory for one
// window. A program without a web engine (the resident agent process) has none. Main thread only.
class PageView {
public:
    virtual ~PageView() = default;
    // The view's widget, which the window holds.
    virtual GtkWidget* widget() const = 0;
    virtual WebKitWebView* web_view() const = 0;
    virtual void load(const std::string& uri) = 0;
    // Runs page_event_script in the page.
    virtual void deliver(const std::string& event, const nlohmann::ordered_json& payload) = 0;
    virtual void call_function(const std::string& body, const nlohmann::json& arguments,
        std::function<void(std::expected<nlohmann::json, std::string>)> done)
        = 0;
    // The web engine and its version, as "app|frame_version" tells it.
    virtual std::string engine_version() const = 0;
};

class PageViewFactory {
public:
    virtual ~PageViewFactory() = default;
    virtual std::unique_ptr<PageView> make(const PageViewSetup& setup) const = 0;
};

struct LocalWindowOptions {
    AppConfig config;
    std::shared_ptr<const PageViewFactory> page_view;
    std::span<const EmbeddedFile> page_files;
    std::span<const EmbeddedFile> icon_files; // the window's icon is the configured tray icon's file
    std::string uri_scheme = "kestrimond";
    // A window that make_main_window made (and may have shown) before the web engine was loaded: the local
    // window adopts it and puts the page in it. Null: the local window makes its own.
    GtkWidget* window = nullptr;
    // Whether the page is kept covered by the ground colour until it says it has drawn its first status
    // (frame:window|drawn), so that a window shown at once never shows a blank or half-made page; and how
    // long at most, for a page that never says so.
    bool cover_until_drawn = false;
    std::chrono::milliseconds cover_limit {5000};
};

// The window "main" as the application configuration describes it, painted in the page's ground colour and
// not shown, without its page or its icon: a program shows it before it loads the web engine, then hands it
// to a LocalWindow (LocalWindowOptions::window). Initialises GTK on the calling thread when it is not yet;
// fails when there is no display or the configuration has no window "main".
std::expected<GtkWidget*, std::string> make_main_window(const AppConfig& config);
// Gives the window its icon, the configured tray icon's file (decoding it takes a while: a window shown at
// once gets it after it is on the screen).
void set_main_window_icon(GtkWidget* window, const AppConfig& config, std::span<const EmbeddedFile> icon_files);

// The window "main" in this process: a GTK window as the application configuration describes it, holding the
// web view that loads the embedded page, whose calls go through a PageBridge. Main thread only (the thread
// that initialised GTK).
class LocalWindow final : public MainWindow {
public:
    // Initialises GTK on the calling thread when it is not yet, creates the window (not yet shown) and starts
    // loading the page. Fails when there is no display, no web view, or the page is not embedded.
    static std::expected<std::unique_ptr<LocalWindow>, std::string> create(LocalWindowOptions options);
    ~LocalWindow() override;
    LocalWindow(const LocalWindow&) = delete;
    LocalWindow& operator=(const LocalWindow&) = delete;

    void set_command_handler(CommandHandler handler) override;
    void set_event_handler(WindowEventHandler handler) override;
    std::expected<void, std::string> show() override;
    std::expected<void, std::string> hide() override;
    std::expected<void, std::string> unminimize() override;
    std::expected<void, std::string> focus() override;
    void use_activation_token(std::string token) override;
    void emit(const std::string& event, const nlohmann::ordered_json& payload) override;

    // The GTK window, null once it is destroyed.
    GtkWidget* native_window() const;
    // For tests and diagnostics.
    WebKitWebView* web_view() const;
    // The URI of the page ("kestrimond://app/index.html").
    std::string page_uri() const;
    // Whether the page is still covered by the ground colour (LocalWindowOptions::cover_until_drawn).
    bool page_covered() const;
    // Calls the body of an async JavaScript function in the page with `arguments` bound by name and hands
    // its (awaited) result over as JSON, or the exception's text. The callback runs on the main thread.
    void call_page_function(const std::string& body, const nlohmann::json& arguments,
        std::function<void(std::expected<nlohmann::json, std::string>)> done);

    struct Impl;

private:
    explicit LocalWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrimond
