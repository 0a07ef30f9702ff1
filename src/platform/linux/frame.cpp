#include "platform/linux/frame.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/frame_impl.hpp"
#include "platform/linux/linux_app_handle.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/linux/notifications.hpp"
#include "support/log.hpp"

namespace kestrimond {

namespace {

constexpr const char* bridge_channel = "kestrimond";
constexpr const char* page_host = "app";
// Events queued for a page that does not listen (yet): the oldest go first beyond this many per event.
constexpr std::size_t max_queued_per_event = 100;

// The page bridge, injected into the top frame at document start. Replies come back as the JSON text
// {"ok":true,"value":...} or {"ok":false,"error":"..."}, so that a rejection carries the error text itself.
constexpr const char* bridge_script = R"JS((function () {
  'use strict';
  if (window.__KESTRIMOND__) return;
  const channel = window.webkit.messageHandlers.kestrimond;
  const post = (command, args) =>
    channel.postMessage(JSON.stringify({ command: String(command), args: args === undefined ? {} : args }))
      .then((text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
  const listeners = new Map();
  let nextId = 1;
  const listen = (event, handler) => {
    event = String(event);
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const id = nextId++;
    let handlers = listeners.get(event);
    if (!handlers) {
      handlers = new Map();
      listeners.set(event, handlers);
    }
    handlers.set(id, handler);
    const unlisten = () => {
      const current = listeners.get(event);
      if (!current || !current.delete(id)) return Promise.resolve();
      if (current.size > 0) return Promise.resolve();
      listeners.delete(event);
      return post('frame:event|unlisten', { event }).then(() => undefined);
    };
    return post('frame:event|listen', { event }).then(() => unlisten);
  };
  const deliver = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of Array.from(handlers.values())) {
      try {
        handler(payload);
      } catch (error) {
        console.error('Event handler failed:', error);
      }
    }
  };
  const bridge = {
    invoke: (command, args) => post(command, args),
    listen,
    window: Object.freeze({
      minimize: () => post('frame:window|minimize'),
      hide: () => post('frame:window|hide'),
      startDragging: () => post('frame:window|start_dragging'),
    }),
    app: Object.freeze({ getVersion: () => post('frame:app|version') }),
  };
  Object.defineProperty(bridge, '__deliver', { value: deliver });
  Object.defineProperty(window, '__KESTRIMOND__', { value: Object.freeze(bridge) });
  // A primary-button press on an element marked as the window's drag region moves the window.
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.hasAttribute('data-drag-region')) return;
    event.preventDefault();
    post('frame:window|start_dragging').catch(() => {});
  }, true);
})();
)JS";

template <class Json>
std::string dump_json(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The reply channel of one page call. Whoever answers first wins; an unanswered call is rejected when the
// last copy of its CommandReply goes away. The WebKit objects are touched on the main thread only.
class PendingReply {
public:
    PendingReply(std::shared_ptr<FrameShared> shared, WebKitScriptMessageReply* reply, JSCContext* context,
        std::string command)
        : shared_(std::move(shared))
        , reply_(webkit_script_message_reply_ref(reply))
        , context_(JSC_CONTEXT(g_object_ref(context)))
        , command_(std::move(command))
    {
    }
    ~PendingReply() { answer(std::unexpected(command_dropped_error(command_))); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // Any thread.
    void answer(CommandResult result)
    {
        if (answered_.exchange(true))
            return;
        nlohmann::ordered_json envelope;
        if (result) {
            envelope["ok"] = true;
            envelope["value"] = std::move(*result);
        } else {
            envelope["ok"] = false;
            envelope["error"] = std::move(result.error());
        }
        post_to_main_thread(
            [shared = shared_, reply = reply_, context = context_, text = dump_json(envelope)] {
                if (shared->impl) {
                    JSCValue* value = jsc_value_new_string(context, text.c_str());
                    webkit_script_message_reply_return_value(reply, value);
                    g_object_unref(value);
                }
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
    }

private:
    std::shared_ptr<FrameShared> shared_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::string command_;
    std::atomic<bool> answered_ {false};
};

Frame::Impl* impl_of(gpointer data)
{
    return static_cast<Frame::Impl*>(data);
}

gboolean on_script_message(
    WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* impl = impl_of(data);
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    bool well_formed = false;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        auto message = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
        if (message.is_object() && message.contains("command") && message["command"].is_string()) {
            command = message["command"].get<std::string>();
            if (message.contains("args"))
                args = std::move(message["args"]);
            well_formed = true;
        }
    }
    auto pending = std::make_shared<PendingReply>(impl->shared, reply, jsc_value_get_context(value), command);
    if (!well_formed) {
        pending->answer(std::unexpected("The page bridge received a malformed call"));
        return TRUE;
    }
    if (command.starts_with(frame_operation_prefix)) {
        if (!operation_granted(impl->options.config, command))
            pending->answer(std::unexpected(permission_error(command)));
        else
            pending->answer(impl->run_frame_operation(command, args));
        return TRUE;
    }
    if (!impl->command_handler) {
        pending->answer(std::unexpected(command_not_found_error(command)));
        return TRUE;
    }
    impl->command_handler(std::move(command), std::move(args),
        [pending](CommandResult result) { pending->answer(std::move(result)); });
    return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* impl = impl_of(data);
    auto respond = [request](GInputStream* stream, gint64 length, guint status, const char* reason,
                       const std::string& content_type, SoupMessageHeaders* headers) {
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
        webkit_uri_scheme_response_set_status(response, status, reason);
        const auto bare_type = content_type.substr(0, content_type.find(';'));
        webkit_uri_scheme_response_set_content_type(response, bare_type.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    };
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(
        headers, "Content-Security-Policy", impl->options.config.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");

    const EmbeddedFile* file = nullptr;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
        const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
        std::string path = g_uri_get_path(uri);
        g_uri_unref(uri);
        while (path.starts_with('/'))
            path.erase(0, 1);
        if (path.empty())
            path = "index.html";
        if (host == page_host && (!method || std::string_view(method) == "GET"))
            file = find_embedded_file(impl->options.page_files, path);
    }
    if (!file) {
        soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
        respond(g_memory_input_stream_new(), 0, 404, "Not Found", "text/plain", headers);
        return;
    }
    soup_message_headers_append(headers, "Content-Type", std::string(file->mime_type).c_str());
    GInputStream* stream = g_memory_input_stream_new_from_data(
        file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
    gint64 length = static_cast<gint64>(file->bytes.size());
    if (file->gzipped) {
        GZlibDecompressor* decompressor = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
        GInputStream* plain = g_converter_input_stream_new(stream, G_CONVERTER(decompressor));
        g_object_unref(decompressor);
        g_object_unref(stream);
        stream = plain;
        length = -1;
    }
    respond(stream, length, 200, "OK", std::string(file->mime_type), headers);
}

gboolean on_decide_policy(
    WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* impl = impl_of(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    // The window shows the embedded page only; the page opens other addresses through its commands.
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string own_prefix = fmt::format("{}://{}/", impl->options.uri_scheme, page_host);
    if (uri && std::string_view(uri).starts_with(own_prefix))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    // From the start of a navigation on, events wait for the new document to listen; the old one is
    // going away and would lose them.
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED)
        impl_of(data)->page_reset();
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer)
{
    log_for(target::lib)
        ->error("The page {} failed to load: {}", uri ? uri : "", error ? error->message : "");
    return FALSE;
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer)
{
    log_for(target::lib)
        ->error("The page's web process ended ({}); reloading the page", static_cast<int>(reason));
    webkit_web_view_reload(view);
    return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    return TRUE; // no context menu: it would offer reloading and navigating the page
}

gboolean on_view_button_press(GtkWidget*, GdkEventButton* event, gpointer data)
{
    auto* impl = impl_of(data);
    if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
        impl->press.held = true;
        impl->press.button = event->button;
        impl->press.x_root = event->x_root;
        impl->press.y_root = event->y_root;
        impl->press.time = event->time;
    }
    return FALSE;
}

gboolean on_view_button_release(GtkWidget*, GdkEventButton* event, gpointer data)
{
    if (event->button == 1)
        impl_of(data)->press.held = false;
    return FALSE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data)
{
    return impl_of(data)->close_requested() ? TRUE : FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data)
{
    impl_of(data)->window_destroyed();
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data)
{
    auto* impl = impl_of(data);
    if (impl->window_handler) {
        WindowEvent window_event {event->in ? WindowEvent::Kind::focused : WindowEvent::Kind::unfocused};
        impl->window_handler(window_event);
    }
    return FALSE;
}

GdkPixbuf* pixbuf_from(std::span<const unsigned char> png)
{
    GInputStream* stream
        = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    return pixbuf;
}

WebKitSettings* memory_saving_settings()
{
    // Features the page does not use are off: they cost memory (WebGL, media, the page cache of back and
    // forward navigation, a GPU compositor) and nothing on screen.
    return webkit_settings_new_with_settings("enable-developer-extras", FALSE, "enable-webgl", FALSE,
        "enable-media", FALSE, "enable-media-stream", FALSE, "enable-webaudio", FALSE, "enable-page-cache",
        FALSE, "enable-html5-database", FALSE, "enable-dns-prefetching", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, "enable-site-specific-quirks", FALSE,
        "javascript-can-open-windows-automatically", FALSE, "enable-write-console-messages-to-stdout", FALSE,
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
}

std::once_flag gtk_once;
bool gtk_ready = false;

} // namespace

// ---- Frame::Impl ----------------------------------------------------------------------------------------

Frame::Impl::~Impl()
{
    shared->impl = nullptr;
    host.reset();
    shared->tray_alive = false;
    tray.reset();
    if (content)
        g_signal_handlers_disconnect_by_data(content, this);
    if (window) {
        g_signal_handlers_disconnect_by_data(window, this);
        if (view)
            g_signal_handlers_disconnect_by_data(view, this);
        gtk_widget_destroy(window);
        window_destroyed();
    }
    if (content)
        g_object_unref(content);
    if (context)
        g_object_unref(context);
    if (loop)
        g_main_loop_unref(loop);
}

std::expected<void, std::string> Frame::Impl::show_window()
{
    if (host) {
        return host->show();
    }
    if (!window)
        return std::unexpected("The window main does not exist");
    gtk_widget_show(window);
    return {};
}

std::expected<void, std::string> Frame::Impl::hide_window()
{
    if (host) {
        host->hide();
        return {};
    }
    if (!window)
        return std::unexpected("The window main does not exist");
    gtk_widget_hide(window);
    return {};
}

std::expected<void, std::string> Frame::Impl::unminimize_window()
{
    if (host) {
        host->unminimize();
        return {};
    }
    if (!window)
        return std::unexpected("The window main does not exist");
    gtk_window_deiconify(GTK_WINDOW(window));
    return {};
}

std::expected<void, std::string> Frame::Impl::focus_window()
{
    if (host) {
        host->focus();
        return {};
    }
    if (!window)
        return std::unexpected("The window main does not exist");
    gtk_window_present(GTK_WINDOW(window));
    return {};
}

std::expected<void, std::string> Frame::Impl::minimize_window()
{
    if (!window)
        return std::unexpected("The window main does not exist");
    gtk_window_iconify(GTK_WINDOW(window));
    return {};
}

std::expected<void, std::string> Frame::Impl::start_dragging()
{
    if (!window)
        return std::unexpected("The window main does not exist");
    // The drag follows the press that asked for it; once the button is up there is nothing to drag.
    if (press.held)
        gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(press.button),
            static_cast<gint>(press.x_root), static_cast<gint>(press.y_root), press.time);
    return {};
}

bool Frame::Impl::close_requested()
{
    WindowEvent event {WindowEvent::Kind::close_requested};
    if (window_handler)
        window_handler(event);
    return event.prevent_close;
}

void Frame::Impl::window_destroyed()
{
    window = nullptr;
    view = nullptr;
    shared->window_alive = false;
}

void Frame::Impl::emit(const std::string& event, nlohmann::ordered_json payload)
{
    if (host) {
        host->emit(event, payload);
        return;
    }
    if (subscribed.contains(event)) {
        deliver(event, payload);
        return;
    }
    auto& waiting = queued[event];
    waiting.push_back(std::move(payload));
    while (waiting.size() > max_queued_per_event)
        waiting.pop_front();
}

void Frame::Impl::subscribe(const std::string& event)
{
    subscribed.insert(event);
    auto found = queued.find(event);
    if (found == queued.end())
        return;
    auto waiting = std::move(found->second);
    queued.erase(found);
    for (const auto& payload : waiting)
        deliver(event, payload);
}

void Frame::Impl::unsubscribe(const std::string& event)
{
    subscribed.erase(event);
}

void Frame::Impl::deliver(const std::string& event, const nlohmann::ordered_json& payload)
{
    if (!view)
        return;
    const std::string script
        = fmt::format("window.__KESTRIMOND__ && window.__KESTRIMOND__.__deliver({}, {});", dump_json(nlohmann::json(event)),
            dump_json(payload));
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
        nullptr, nullptr, nullptr, nullptr);
}

void Frame::Impl::page_reset()
{
    // A new document has no listeners yet: from now on events wait for it.
    subscribed.clear();
}

CommandResult Frame::Impl::run_frame_operation(const std::string& operation, const nlohmann::json& args)
{
    const auto name = std::string_view(operation).substr(frame_operation_prefix.size());
    const auto& identity = options.config.identity;
    auto text_arg = [&](const char* key) -> std::expected<std::string, std::string> {
        if (!args.is_object() || !args.contains(key))
            return std::unexpected(missing_argument_error(operation, key));
        if (!args[key].is_string())
            return std::unexpected(invalid_argument_error(operation, key, "a string"));
        return args[key].get<std::string>();
    };
    auto done = [](std::expected<void, std::string> result) -> CommandResult {
        if (!result)
            return std::unexpected(result.error());
        return nlohmann::json(nullptr);
    };

    if (name == "app|version")
        return identity.version;
    if (name == "app|name")
        return identity.product_name;
    if (name == "app|identifier")
        return identity.identifier;
    if (name == "app|frame_version")
        return fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
            webkit_get_micro_version());
    if (name == "event|listen" || name == "event|unlisten") {
        auto event = text_arg("event");
        if (!event)
            return std::unexpected(event.error());
        if (name == "event|listen")
            subscribe(*event);
        else
            unsubscribe(*event);
        return nlohmann::json(nullptr);
    }
    if (name == "event|emit" || name == "event|emit_to") {
        auto event = text_arg("event");
        if (!event)
            return std::unexpected(event.error());
        emit(*event, args.value("payload", nlohmann::json(nullptr)));
        return nlohmann::json(nullptr);
    }
    if (name == "window|minimize")
        return done(minimize_window());
    if (name == "window|hide")
        return done(hide_window());
    if (name == "window|show")
        return done(show_window());
    if (name == "window|set_focus")
        return done(focus_window());
    if (name == "window|start_dragging")
        return done(start_dragging());
    if (name == "window|close") {
        if (window && !close_requested())
            gtk_widget_destroy(window);
        return nlohmann::json(nullptr);
    }
    if (!window)
        return std::unexpected("The window main does not exist");
    const auto state = gdk_window_get_state(gtk_widget_get_window(window));
    if (name == "window|title")
        return std::string(gtk_window_get_title(GTK_WINDOW(window)));
    if (name == "window|is_visible")
        return gtk_widget_get_visible(window) != FALSE;
    if (name == "window|is_focused")
        return gtk_window_is_active(GTK_WINDOW(window)) != FALSE;
    if (name == "window|is_minimized")
        return gtk_widget_get_realized(window) && (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (name == "window|is_maximized")
        return gtk_widget_get_realized(window) && (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (name == "window|is_decorated")
        return gtk_window_get_decorated(GTK_WINDOW(window)) != FALSE;
    if (name == "window|is_resizable")
        return gtk_window_get_resizable(GTK_WINDOW(window)) != FALSE;
    if (name == "window|scale_factor")
        return gtk_widget_get_scale_factor(window);
    if (name == "window|inner_size") {
        const int scale = gtk_widget_get_scale_factor(window);
        return nlohmann::json {{"width", gtk_widget_get_allocated_width(GTK_WIDGET(view)) * scale},
            {"height", gtk_widget_get_allocated_height(GTK_WIDGET(view)) * scale}};
    }
    return std::unexpected(fmt::format("{} is not available in this frame", operation));
}

// ---- Frame ----------------------------------------------------------------------------------------------

Frame::Frame(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

Frame::~Frame() = default;

std::expected<std::unique_ptr<Frame>, std::string> Frame::create(FrameOptions options)
{
    // The program name becomes the class of every window the frame makes, the tray's icon included, so the
    // desktop and its system tray tell our windows apart. Naming the tray icon afterwards would make GTK
    // unrealise and remap its already embedded window, and the map that the tray answers with arrives for a
    // window GDK never froze ("gdk_window_thaw_toplevel_updates" criticals on every start).
    std::call_once(gtk_once, [&options] {
        g_set_prgname(options.config.identity.package_name.c_str());
        gtk_ready = gtk_init_check(nullptr, nullptr);
    });
    if (!gtk_ready)
        return std::unexpected("GTK cannot be initialised: no display can be opened");

    auto impl = std::make_unique<Impl>();
    impl->shared = std::make_shared<FrameShared>();
    impl->shared->identity = options.config.identity;
    impl->options = std::move(options);
    impl->loop = g_main_loop_new(nullptr, FALSE);
    const auto& config = impl->options.config;

    impl->window_config = find_window(config, "main");
    if (!impl->window_config)
        return std::unexpected("The application configuration has no window main");
    const auto& window_config = *impl->window_config;
    if (!find_embedded_file(impl->options.page_files, window_config.page))
        return std::unexpected(
            fmt::format("The page {} of the window main is not embedded", window_config.page));

    const auto parts = impl->options.parts;
    // The tray first: a missing icon ends start-up before any window exists.
    if (config.tray_icon && parts != FrameParts::window_only) {
        const auto* icon = find_embedded_file(impl->options.icon_files, config.tray_icon->icon_path);
        if (!icon || icon->gzipped)
            return std::unexpected(fmt::format(
                "The tray icon file {} is not embedded in the program", config.tray_icon->icon_path));
        auto tray = LinuxTray::create(config.identity, *config.tray_icon, icon->bytes);
        if (!tray)
            return std::unexpected(tray.error());
        impl->tray = std::move(*tray);
        impl->shared->tray_alive = true;
    }

    if (parts != FrameParts::window_only)
        init_notifications(config.identity.product_name);

    if (parts == FrameParts::tray_only) {
        // The window "main" exists for the program from the start; its process is started when it is shown.
        auto* inner = impl.get();
        impl->host = std::make_unique<WindowHost>(
            WindowHostOptions {impl->options.window_process_command, impl->options.window_grace_period},
            [inner](std::string name, nlohmann::json args, CommandReply reply) {
                if (!inner->command_handler) {
                    reply(std::unexpected(command_not_found_error(name)));
                    return;
                }
                inner->command_handler(std::move(name), std::move(args), std::move(reply));
            },
            [inner] { (void)inner->close_requested(); });
        impl->shared->window_alive = true;
        impl->shared->impl = impl.get();
        impl->handle = make_linux_app_handle(impl->shared);
        return std::unique_ptr<Frame>(new Frame(std::move(impl)));
    }

    // Memory: the page is small and static, so the JavaScript JIT buys nothing (about 6 MiB less in the web
    // process), and the DMA-BUF renderer costs the frame process 5-7 MiB for nothing visible. Set before the
    // web process starts, which inherits them; a value the user set stays.
    g_setenv("JSC_useJIT", "false", FALSE);
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);

    // The web context: nothing kept on disk, the smallest cache, the page's own scheme.
    impl->context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        impl->context, impl->options.uri_scheme.c_str(), on_scheme_request, impl.get(), nullptr);
    // WebKitGTK 2.46 and later skip a plain custom scheme for top-level loads: secure and CORS-enabled it is
    // treated like https.
    auto* security = webkit_web_context_get_security_manager(impl->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, impl->options.uri_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, impl->options.uri_scheme.c_str());

    impl->content = webkit_user_content_manager_new();
    g_signal_connect(impl->content,
        fmt::format("script-message-with-reply-received::{}", bridge_channel).c_str(),
        G_CALLBACK(on_script_message), impl.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(
        impl->content, bridge_channel, nullptr);
    WebKitUserScript* script = webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl->content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = memory_saving_settings();
    impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context,
        "user-content-manager", impl->content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl.get());
    g_signal_connect(impl->view, "load-changed", G_CALLBACK(on_load_changed), impl.get());
    g_signal_connect(impl->view, "load-failed", G_CALLBACK(on_load_failed), impl.get());
    g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl.get());
    g_signal_connect(impl->view, "context-menu", G_CALLBACK(on_context_menu), impl.get());
    g_signal_connect(impl->view, "button-press-event", G_CALLBACK(on_view_button_press), impl.get());
    g_signal_connect(impl->view, "button-release-event", G_CALLBACK(on_view_button_release), impl.get());

    // The window "main": created from the configuration, shown only when the program asks.
    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(impl->window);
    gtk_window_set_title(window, window_config.title.c_str());
    gtk_window_set_default_size(window, window_config.width, window_config.height);
    gtk_widget_set_size_request(GTK_WIDGET(impl->view), window_config.width, window_config.height);
    gtk_window_set_resizable(window, window_config.resizable);
    gtk_window_set_decorated(window, window_config.decorations);
    gtk_window_set_position(window, window_config.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_skip_taskbar_hint(window, window_config.skip_taskbar);
    gtk_window_set_keep_above(window, window_config.always_on_top);
    gtk_window_set_accept_focus(window, window_config.focus);
    gtk_window_set_focus_on_map(window, window_config.focus);
    if (config.tray_icon)
        if (const auto* icon = find_embedded_file(impl->options.icon_files, config.tray_icon->icon_path))
            if (GdkPixbuf* pixbuf = pixbuf_from(icon->bytes)) {
                gtk_window_set_icon(window, pixbuf);
                g_object_unref(pixbuf);
            }
    gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
    gtk_widget_show(GTK_WIDGET(impl->view));
    g_signal_connect(impl->window, "delete-event", G_CALLBACK(on_delete_event), impl.get());
    g_signal_connect(impl->window, "destroy", G_CALLBACK(on_window_destroy), impl.get());
    g_signal_connect(impl->window, "focus-in-event", G_CALLBACK(on_focus_change), impl.get());
    g_signal_connect(impl->window, "focus-out-event", G_CALLBACK(on_focus_change), impl.get());
    impl->shared->window_alive = true;
    if (window_config.visible)
        gtk_widget_show(impl->window);

    impl->shared->impl = impl.get();
    impl->handle = make_linux_app_handle(impl->shared);
    std::unique_ptr<Frame> frame(new Frame(std::move(impl)));
    webkit_web_view_load_uri(frame->impl_->view, frame->page_uri().c_str());
    return frame;
}

void Frame::set_command_handler(CommandHandler handler)
{
    impl_->command_handler = std::move(handler);
}

void Frame::set_window_event_handler(WindowEventHandler handler)
{
    impl_->window_handler = std::move(handler);
}

void Frame::set_tray_icon_handler(TrayIconHandler handler)
{
    if (impl_->tray)
        impl_->tray->set_icon_handler(std::move(handler));
}

void Frame::set_tray_menu_handler(TrayMenuHandler handler)
{
    if (impl_->tray)
        impl_->tray->set_menu_handler(std::move(handler));
}

AppHandlePtr Frame::app_handle() const
{
    return impl_->handle;
}

void Frame::run()
{
    g_main_loop_run(impl_->loop);
}

void Frame::quit()
{
    g_main_loop_quit(impl_->loop);
}

std::string Frame::page_uri() const
{
    return fmt::format("{}://{}/{}", impl_->options.uri_scheme, page_host, impl_->window_config->page);
}

std::optional<int> Frame::window_process() const
{
    if (!impl_->host)
        return std::nullopt;
    return impl_->host->process();
}

GtkWidget* Frame::native_window() const
{
    return impl_->window;
}

WebKitWebView* Frame::web_view() const
{
    return impl_->view;
}

TrayMenu Frame::tray_menu_shown() const
{
    return impl_->tray ? impl_->tray->menu_shown() : TrayMenu {};
}

bool Frame::tray_uses_status_icon() const
{
    return impl_->tray && impl_->tray->uses_status_icon();
}

void Frame::call_page_function(const std::string& body, const nlohmann::json& arguments,
    std::function<void(std::expected<nlohmann::json, std::string>)> done)
{
    using Done = std::function<void(std::expected<nlohmann::json, std::string>)>;
    if (!impl_->view) {
        done(std::unexpected("The window main does not exist"));
        return;
    }
    const std::string function_body = "const args = JSON.parse(argumentsJson);\n" + body;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(
        &builder, "{sv}", "argumentsJson", g_variant_new_string(dump_json(arguments).c_str()));
    webkit_web_view_call_async_javascript_function(
        impl_->view, function_body.c_str(), static_cast<gssize>(function_body.size()),
        g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> callback(static_cast<Done*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                std::string message = error ? error->message : "the script failed";
                g_clear_error(&error);
                (*callback)(std::unexpected(message));
                return;
            }
            nlohmann::json answer = nullptr;
            if (char* json = jsc_value_to_json(value, 0)) {
                answer = nlohmann::json::parse(json, nullptr, false);
                g_free(json);
            }
            g_object_unref(value);
            (*callback)(std::move(answer));
        },
        new Done(std::move(done)));
}

bool Frame::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const gint64 deadline = g_get_monotonic_time() + std::chrono::microseconds(timeout).count();
    // A ticking source wakes the loop so that the deadline is seen even when nothing else happens.
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool reached = done();
    while (!reached && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        reached = done();
    }
    g_source_remove(tick);
    return reached;
}

} // namespace kestrimond
