/*
 * Shows the embedded page in a WebKitGTK view. Page files are served through a custom URI scheme,
 * and navigations off the page's own host and new windows are refused. An injected bridge script
 * sends messages that are routed to setup.bridge and answered through PendingReply. WebPageView
 * builds the web context, content manager and view in order and passes its ViewState as data to
 * every handler; its destructor disconnects those handlers before releasing the objects. A weak
 * ViewAlive lets replies that arrive after the view is gone skip returning a value. web_page_view
 * hands out one shared factory.
 */
#include "platform/linux/window/page_view.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "platform/linux/embedded_text.hpp"
#include "platform/linux/local_window.hpp"
#include "platform/linux/main_thread.hpp"
#include "support/log.hpp"

namespace kestrimond {

// The bridge script, from the library kestrimond_page_bridge_script.
std::span<const EmbeddedFile> embedded_page_bridge_files();

namespace {

// The script message channel of the bridge script (page_bridge.js).
constexpr const char* bridge_channel = "kestrimond";

// The bridge script, embedded at build time.
std::string bridge_script()
{
    // A missing or unreadable script is logged, and the view is built with an empty script instead
    // of failing.
    const EmbeddedFile* file = find_embedded_file(embedded_page_bridge_files(), "page_bridge.js");
    auto text = file ? embedded_file_text(*file) : std::unexpected(std::string("is not embedded"));
    if (!text) {
        log_for(target::lib)->error("The page bridge script {}", text.error());
        return "";
    }
    return *text;
}

// Whether a page view still exists: replies that come after it went away touch nothing of it.
struct ViewAlive { };

// The reply channel of one page call. Whoever answers first wins; an unanswered call is rejected when the
// last copy of its CommandReply goes away. The WebKit objects are touched on the main thread only.
class PendingReply {
public:
    // Takes its own references on the reply and the context. They are released by the task
    // answer() posts, not by this destructor.
    PendingReply(std::weak_ptr<ViewAlive> view, WebKitScriptMessageReply* reply, JSCContext* context,
        std::string command)
        : view_(std::move(view))
        , reply_(webkit_script_message_reply_ref(reply))
        , context_(JSC_CONTEXT(g_object_ref(context)))
        , command_(std::move(command))
    {
    }
    // The destructor rejects the call with command_dropped_error. answer() ignores this if the
    // call was already answered, so only unanswered calls are rejected.
    ~PendingReply() { answer(std::unexpected(command_dropped_error(command_))); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // Any thread.
    void answer(CommandResult result)
    {
        // exchange lets exactly one answer through, even when several threads answer at once; the
        // rest return without posting.
        if (answered_.exchange(true))
            return;
        // The task captures copies of the pointers because this PendingReply may be destroyed
        // before it runs. The reply text is built on the calling thread, while the WebKit calls
        // happen on the main thread.
        post_to_main_thread(
            [view = view_, reply = reply_, context = context_, text = page_reply_text(result)] {
                // With the view gone, no value is returned, but both references are still dropped.
                if (!view.expired()) {
                    JSCValue* value = jsc_value_new_string(context, text.c_str());
                    webkit_script_message_reply_return_value(reply, value);
                    g_object_unref(value);
                }
                // These unrefs balance the references taken in the constructor. A second answer
                // never posts, so they run only once.
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
    }

private:
    std::weak_ptr<ViewAlive> view_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::string command_;
    std::atomic<bool> answered_ {false};
};

// What the view serves and where the page's calls go; the signal handlers' data.
struct ViewState {
    PageViewSetup setup;
    // The only strong owner. Replies hold weak copies, which expire when the WebPageView and its
    // ViewState are destroyed.
    std::shared_ptr<ViewAlive> alive = std::make_shared<ViewAlive>();
};

// `data` is the ViewState pointer given at connection time. It stays valid while the handlers are
// connected.
ViewState& state_of(gpointer data)
{
    return *static_cast<ViewState*>(data);
}

gboolean on_script_message(
    WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto& view = state_of(data);
    std::string text;
    // A message that is not a string leaves the text empty, and parse_page_call decides what that
    // means.
    if (jsc_value_is_string(value)) {
        char* chars = jsc_value_to_string(value);
        text = chars;
        g_free(chars);
    }
    auto call = parse_page_call(text);
    // The reply channel is created before the parse check, so a malformed call and a valid one are
    // answered the same way. A failed parse carries an empty command name.
    auto pending = std::make_shared<PendingReply>(
        view.alive, reply, jsc_value_get_context(value), call ? call->command : std::string());
    if (!call) {
        pending->answer(std::unexpected(call.error()));
        return TRUE;
    }
    // Each copy of the callback shares `pending`. If the bridge drops the callback without calling
    // it, the last copy's destruction rejects the call.
    view.setup.bridge.call(std::move(call->command), std::move(call->args),
        [pending](CommandResult result) { pending->answer(std::move(result)); });
    return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    const auto& setup = state_of(data).setup;
    // respond finishes the request and drops the stream reference it was handed, so each path
    // passes it a stream it owns.
    auto respond = [request](GInputStream* stream, gint64 length, guint status, const char* reason,
                       const std::string& content_type, SoupMessageHeaders* headers) {
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
        webkit_uri_scheme_response_set_status(response, status, reason);
        // Parameters are cut from the MIME type: "text/plain; charset=utf-8" becomes "text/plain".
        // The full value still goes out in the Content-Type header.
        const auto bare_type = content_type.substr(0, content_type.find(';'));
        webkit_uri_scheme_response_set_content_type(response, bare_type.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    };
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", setup.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");

    const EmbeddedFile* file = nullptr;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A URI that does not parse leaves `file` null and gets a 404.
    if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
        const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
        std::string path = g_uri_get_path(uri);
        g_uri_unref(uri);
        // Leading slashes are stripped, so "//app.js" looks up "app.js", and an empty path serves
        // index.html.
        while (path.starts_with('/'))
            path.erase(0, 1);
        if (path.empty())
            path = "index.html";
        // Files are served only for page_host and for GET, or when no method is reported. Anything
        // else falls through to 404.
        if (host == page_host && (!method || std::string_view(method) == "GET"))
            file = find_embedded_file(setup.page_files, path);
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
    // A gzipped file is inflated as it is read, so its decompressed size is unknown and the length
    // becomes -1. The converter stream holds its own references, so the local references to the
    // decompressor and the raw stream are dropped.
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
    const auto& setup = state_of(data).setup;
    // Requests for new windows are always refused.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Other decisions, such as responses, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    // The window shows the embedded page only; the page opens other addresses through its commands.
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only addresses under "<uri_scheme>://<page_host>/" pass. Another host on the same scheme, or
    // any other address, is ignored.
    const std::string own_prefix = fmt::format("{}://{}/", setup.uri_scheme, page_host);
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
        state_of(data).setup.bridge.page_reset();
}

// Returning FALSE lets WebKit's own handling of the failure run after the log line.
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
    // Reloading starts a new web process and loads the page again.
    webkit_web_view_reload(view);
    return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    return TRUE; // no context menu: it would offer reloading and navigating the page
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

class WebPageView final : public PageView {
public:
    explicit WebPageView(const PageViewSetup& setup)
        : state_(std::make_unique<ViewState>(ViewState {setup}))
    {
        // ViewState is heap-allocated and owned by state_, so this pointer stays valid for the
        // lifetime of the view.
        auto* data = state_.get();
        // Memory: the page is small and static, so the JavaScript JIT buys nothing (about 6 MiB less in the
        // web process), and the DMA-BUF renderer costs 5-7 MiB for nothing visible. Set before the web
        // process starts, which inherits them; a value the user set stays.
        g_setenv("JSC_useJIT", "false", FALSE);
        g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);

        // The web context: nothing kept on disk, the smallest cache, the page's own scheme.
        const auto& scheme = setup.uri_scheme;
        context_ = webkit_web_context_new_ephemeral();
        webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        // No destroy notify is given. ViewState must outlive the context, which the destructor
        // ensures by releasing the context before state_ is destroyed.
        webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, data, nullptr);
        // WebKitGTK 2.46 and later skip a plain custom scheme for top-level loads: secure and CORS-enabled it
        // is treated like https.
        auto* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

        content_ = webkit_user_content_manager_new();
        // The detailed signal name selects only messages on bridge_channel. The handler is
        // connected before the channel is registered, so no early message is lost.
        g_signal_connect(content_,
            fmt::format("script-message-with-reply-received::{}", bridge_channel).c_str(),
            G_CALLBACK(on_script_message), data);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content_, bridge_channel, nullptr);
        // Injected into the top frame at document start, so the bridge exists before the page's
        // own scripts run.
        WebKitUserScript* script
            = webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);

        WebKitSettings* settings = memory_saving_settings();
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
            "user-content-manager", content_, "settings", settings, nullptr));
        // The view holds the settings now, so our reference is dropped.
        g_object_unref(settings);
        // Ours until this view is dropped, even once the window that holds it is destroyed.
        g_object_ref_sink(view_);
        // The page's ground instead of white where the page has not drawn yet.
        GdkRGBA ground {1, 1, 1, 1};
        // If the colour does not parse, the ground stays white.
        gdk_rgba_parse(&ground, page_ground_colour);
        webkit_web_view_set_background_color(view_, &ground);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), data);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), data);
        g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), data);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), data);
        g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), data);
    }

    // Handlers are disconnected first, so none runs on the ViewState that state_ destroys after
    // this body. That same destruction expires ViewAlive for replies still in flight.
    ~WebPageView() override
    {
        g_signal_handlers_disconnect_by_data(content_, state_.get());
        g_signal_handlers_disconnect_by_data(view_, state_.get());
        g_object_unref(view_);
        g_object_unref(content_);
        g_object_unref(context_);
    }

    WebPageView(const WebPageView&) = delete;
    WebPageView& operator=(const WebPageView&) = delete;

    GtkWidget* widget() const override { return GTK_WIDGET(view_); }
    WebKitWebView* web_view() const override { return view_; }

    // Every navigation still passes through on_decide_policy, so only the page's own address will
    // load.
    void load(const std::string& uri) override { webkit_web_view_load_uri(view_, uri.c_str()); }

    void deliver(const std::string& event, const nlohmann::ordered_json& payload) override
    {
        // Fire and forget: with no callback, the script's result and errors are not seen.
        const std::string script = page_event_script(event, payload);
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
            nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void call_function(const std::string& body, const nlohmann::json& arguments,
        std::function<void(std::expected<nlohmann::json, std::string>)> done) override
    {
        using Done = std::function<void(std::expected<nlohmann::json, std::string>)>;
        // The arguments travel as one JSON string parameter and are parsed inside the function.
        // For example, {"a":1} arrives as argumentsJson and `args.a` is 1 in the body.
        const std::string function_body = "const args = JSON.parse(argumentsJson);\n" + body;
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&builder, "{sv}", "argumentsJson",
            g_variant_new_string(
                arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str()));
        // The floating GVariant from g_variant_builder_end is consumed by the call. `done` travels
        // as heap data to the completion callback.
        webkit_web_view_call_async_javascript_function(
            view_, function_body.c_str(), static_cast<gssize>(function_body.size()),
            g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // The callback is taken back into ownership here, so it is deleted on every path
                // out of the completion.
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
                // If the value yields no JSON text, the answer stays null.
                nlohmann::json answer = nullptr;
                if (char* json = jsc_value_to_json(value, 0)) {
                    // With exceptions off, invalid JSON gives a discarded value instead of
                    // throwing.
                    answer = nlohmann::json::parse(json, nullptr, false);
                    g_free(json);
                }
                g_object_unref(value);
                (*callback)(std::move(answer));
            },
            new Done(std::move(done)));
    }

    std::string engine_version() const override
    {
        return fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
            webkit_get_micro_version());
    }

private:
    std::unique_ptr<ViewState> state_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

class WebPageViewFactory final : public PageViewFactory {
public:
    std::unique_ptr<PageView> make(const PageViewSetup& setup) const override
    {
        return std::make_unique<WebPageView>(setup);
    }
};

} // namespace

std::shared_ptr<const PageViewFactory> web_page_view()
{
    // One factory is shared by every caller and built on first use; static initialisation is
    // thread-safe.
    static const auto factory = std::make_shared<const WebPageViewFactory>();
    return factory;
}

} // namespace kestrimond
