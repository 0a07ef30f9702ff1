// The agent's GNOME Shell extension for Shell 45 and later, run for real: gjs loads the copy that the agent
// installs through a stand-in for the Shell (tests/gnome_stand_ins), which serves it under org.gnome.Shell
// on a private session bus. Both ends of the D-Bus contract are checked: the extension's object answers as
// the agent expects it to, and the agent's own probe reads that answer. The extension for Shell 43 and 44
// runs under the real Shell in gnome_shell_gnome_test. Skipped where gjs is not installed.
#include <algorithm>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux/gnome_probes.hpp"
#include "support/desktop_process.hpp"
#include "support/fake_dbus.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

namespace kestrimond {
namespace {

using testing::connect_to_bus;
using testing::DBusConnectionPtr;
using testing::DesktopProcess;
using testing::eventually;
using testing::PrivateSessionBus;
using testing::read_file;
using testing::run_command;

const std::filesystem::path STAND_INS = KESTRIMOND_GNOME_STAND_INS;
constexpr const char* SHELL_NAME = "org.gnome.Shell";
constexpr const char* CONTROL_PATH = "/com/kestrimond/test/ShellStandIn";
constexpr const char* CONTROL_INTERFACE = "com.kestrimond.test.ShellStandIn";
constexpr const char* EXTENSION_PATH = "/com/kestrimond/agent/Foreground";
constexpr const char* EXTENSION_INTERFACE = "com.kestrimond.agent.Foreground";
const int CALL_TIMEOUT_MS = static_cast<int>(testing::WAIT_LIMIT.count());

// A temporary folder, removed at the end.
class ScratchFolder {
public:
    ScratchFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "gnome-extension-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            root_ = pattern;
    }
    ~ScratchFolder()
    {
        if (!root_.empty())
            std::filesystem::remove_all(root_);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

std::string take_error(GError* error)
{
    std::string message = error ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return message;
}

// The built-in extension's metadata, as the agent installs it.
nlohmann::json built_in_metadata()
{
    ScratchFolder scratch;
    EXPECT_TRUE(install_gnome_extension(scratch.root(), 46));
    return nlohmann::json::parse(read_file(scratch.root() / GNOME_EXTENSION_UUID / "metadata.json"));
}

// The Shell loads an extension only when its metadata lists the Shell's major version. Each entry is a major
// version alone, which every release of that major matches, and the list has no gap from 43, the first
// Shell that the agent installs the extension into: a Shell that a gap leaves out would never load it.
TEST(GnomeExtensionMetadata, ShellVersionsAreWholeMajorsWithoutAGapFrom43)
{
    const auto versions = built_in_metadata().at("shell-version");
    ASSERT_TRUE(versions.is_array());
    ASSERT_FALSE(versions.empty());
    int expected = 43;
    for (const auto& entry : versions)
        EXPECT_EQ(entry, std::to_string(expected++));
}

// The extension's answer: pid, WM_CLASS, title.
using Answer = std::tuple<int, std::string, std::string>;

// The X11 probes' place in gnome_foreground_window: this error names their being asked.
const std::string X11_ASKED = "the X11 probes were asked";

// The stand-in Shell with the agent's extension loaded (not enabled), on a private session bus of its own,
// and the test's own connection to that bus, as another program on it has one.
class GnomeExtensionUnderGjs : public ::testing::Test {
protected:
    void SetUp() override
    {
        gchar* gjs = g_find_program_in_path("gjs");
        if (!gjs)
            GTEST_SKIP() << "gjs is not installed";
        const std::string gjs_path = gjs;
        g_free(gjs);

        // The newest Shell that the metadata names gets the copy that the agent installs for it.
        const auto metadata = built_in_metadata();
        int newest = 0;
        for (const auto& entry : metadata.at("shell-version"))
            newest = std::max(newest, std::atoi(entry.get<std::string>().c_str()));
        ASSERT_GE(newest, 45);
        ASSERT_TRUE(install_gnome_extension(scratch_.root(), newest));
        const auto resource = scratch_.root() / "stand-ins.gresource";
        ASSERT_EQ(run_command({"glib-compile-resources", "--sourcedir", STAND_INS.string(), "--target",
                                  resource.string(), (STAND_INS / "extensions.gresource.xml").string()})
                      .exit_code,
            0);

        bus_.emplace();
        connection_ = connect_to_bus(bus_->address());
        ASSERT_TRUE(connection_);
        const auto error_file = scratch_.root() / "load-error";
        shell_.emplace(std::vector<std::string> {gjs_path, "-m", (STAND_INS / "shell.js").string(),
            resource.string(), fmt::format("{}.1", newest), (scratch_.root() / GNOME_EXTENSION_UUID).string(),
            error_file.string()});
        ASSERT_TRUE(shell_->started());
        // The stand-in takes the Shell's name once the extension is loaded, or writes why it is not.
        ASSERT_TRUE(eventually([&] { return shell_has_name() || !read_file(error_file).empty(); }));
        ASSERT_EQ(read_file(error_file), "") << "The stand-in Shell did not load the extension";
    }

    // Calls one of the stand-in's methods (Enable, Disable, SetFocusWindow), which answers once it took
    // effect; the error text, empty when it succeeded.
    std::string control(const char* method, GVariant* parameters = nullptr)
    {
        GError* error = nullptr;
        GVariant* reply
            = g_dbus_connection_call_sync(connection_.get(), SHELL_NAME, CONTROL_PATH, CONTROL_INTERFACE,
                method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
        if (!reply)
            return fmt::format("{}: {}", method, take_error(error));
        g_variant_unref(reply);
        return "";
    }

    // Gives the Shell's display this focused window: a JSON object, or null for none.
    std::string focus(const nlohmann::json& window)
    {
        return control("SetFocusWindow", g_variant_new("(s)", window.dump().c_str()));
    }

    // The extension's answer as any program on the bus gets it, in the type that the agent expects.
    std::expected<Answer, std::string> call_extension()
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_.get(), SHELL_NAME, EXTENSION_PATH,
            EXTENSION_INTERFACE, "FocusedWindow", nullptr, G_VARIANT_TYPE("(iss)"), G_DBUS_CALL_FLAGS_NONE,
            CALL_TIMEOUT_MS, nullptr, &error);
        if (!reply)
            return std::unexpected(take_error(error));
        gint32 pid = 0;
        const gchar* wm_class = nullptr;
        const gchar* title = nullptr;
        g_variant_get(reply, "(i&s&s)", &pid, &wm_class, &title);
        Answer answer {pid, wm_class, title};
        g_variant_unref(reply);
        return answer;
    }

    // The agent's probe. It gives the Shell 1 s to answer; a call that ran out of time is made again, so that
    // a busy machine does not decide the result.
    static std::expected<GnomeFocusedWindow, GnomeFocusError> probe()
    {
        auto read = gnome_focused_window();
        eventually([&] {
            read = gnome_focused_window();
            return read || read.error().kind != GnomeFocusError::Kind::failed;
        });
        return read;
    }

    // The agent's foreground window under GNOME, asked again while the X11 probes answered in the extension's
    // place because the call ran out of time.
    static std::expected<ActiveWindow, std::string> foreground()
    {
        std::expected<ActiveWindow, std::string> read = std::unexpected(X11_ASKED);
        eventually([&] {
            read = gnome_foreground_window([] { return std::unexpected(X11_ASKED); });
            return read || read.error() != X11_ASKED;
        });
        return read;
    }

private:
    bool shell_has_name() const
    {
        GVariant* reply = g_dbus_connection_call_sync(connection_.get(), "org.freedesktop.DBus",
            "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", SHELL_NAME),
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned;
    }

    // Declared in the order they are needed; the stand-in Shell ends before the bus goes.
    ScratchFolder scratch_;
    std::optional<PrivateSessionBus> bus_;
    DBusConnectionPtr connection_;
    std::optional<DesktopProcess> shell_;
};

TEST_F(GnomeExtensionUnderGjs, TheFocusedWindowIsAnsweredAndReadByTheAgent)
{
    ASSERT_EQ(control("Enable"), "");
    struct Case {
        const char* label;
        nlohmann::json window;
        Answer expected;
    };
    const auto window = [](nlohmann::json pid, nlohmann::json wm_class, nlohmann::json title) {
        return nlohmann::json {{"pid", pid}, {"wm_class", wm_class}, {"title", title}};
    };
    const std::vector<Case> cases = {
        {"a window", window(4242, "firefox", "A page"), {4242, "firefox", "A page"}},
        {"nothing has the focus", nullptr, {0, "", ""}},
        {"a window without a known process (pid 0)", window(0, "foot", "~"), {-1, "foot", "~"}},
        {"a window without a known process (pid -1)", window(-1, "foot", "~"), {-1, "foot", "~"}},
        {"a window without a class", window(17, nullptr, "Untitled"), {17, "", "Untitled"}},
        {"a window without a title", window(17, "gedit", nullptr), {17, "gedit", ""}},
        {"a window without either", window(17, nullptr, nullptr), {17, "", ""}},
        {"texts beyond ASCII", window(4194304, "org.gnome.TextEditor", "Élève — 日本語 ✓"),
            {4194304, "org.gnome.TextEditor", "Élève — 日本語 ✓"}},
    };
    for (const auto& step : cases) {
        SCOPED_TRACE(step.label);
        ASSERT_EQ(focus(step.window), "");
        auto answer = call_extension();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, step.expected);
        auto read = probe();
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(Answer(read->pid, read->wm_class, read->title), step.expected);
    }
}

TEST_F(GnomeExtensionUnderGjs, TheAgentNamesTheFocusedWindowsExecutable)
{
    ASSERT_EQ(control("Enable"), "");
    ASSERT_EQ(focus({{"pid", getpid()}, {"wm_class", "gnome_extension_test"}, {"title", "Homework"}}), "");
    auto window = foreground();
    ASSERT_TRUE(window) << window.error();
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(window->exe_path, self.string());
    EXPECT_EQ(window->app_name, self.stem().string());
    EXPECT_EQ(window->title, "Homework");

    ASSERT_EQ(focus(nullptr), "");
    window = foreground();
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error(), "No window has the focus");
}

// The Shell constructs the extension at start and enables it; it disables every extension while the screen
// is locked and enables it again at unlock. Only an enabled extension has its object on the bus; otherwise
// the agent gets the answer that sends it to the X11 probes.
TEST_F(GnomeExtensionUnderGjs, OnlyAnEnabledExtensionAnswers)
{
    ASSERT_EQ(focus({{"pid", 4242}, {"wm_class", "firefox"}, {"title", "A page"}}), "");
    struct Step {
        const char* label;
        const char* method; // nullptr: nothing is called
        bool answers;
    };
    const Step steps[] = {
        {"before enable", nullptr, false},
        {"enabled", "Enable", true},
        {"disabled", "Disable", false},
        {"enabled again", "Enable", true},
        {"disabled again", "Disable", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        if (step.method) {
            ASSERT_EQ(control(step.method), "");
        }
        auto read = probe();
        if (step.answers) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(Answer(read->pid, read->wm_class, read->title), Answer(4242, "firefox", "A page"));
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind, GnomeFocusError::Kind::absent) << read.error().message;
        }
    }
}

} // namespace
} // namespace kestrimond
