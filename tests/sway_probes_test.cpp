#include "platform/linux/sway_probes.hpp"

#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace kestrimond {
namespace {

// A cut-down get_tree answer: root -> output -> workspace -> containers, and a floating window.
constexpr const char* TREE = R"({
  "id": 1, "type": "root", "name": "root", "focused": false, "nodes": [
    {"id": 3, "type": "output", "name": "HEADLESS-1", "focused": false, "nodes": [
      {"id": 4, "type": "workspace", "name": "1", "focused": false, "nodes": [
        {"id": 5, "type": "con", "name": null, "focused": false, "nodes": [
          {"id": 6, "type": "con", "name": "~ - foot", "pid": 4101, "app_id": "foot", "focused": %FOOT%,
           "nodes": [], "floating_nodes": []},
          {"id": 7, "type": "con", "name": "Xmessage", "pid": 4102, "app_id": null, "focused": %X11%,
           "window_properties": {"class": "Xmessage", "instance": "xmessage"}, "nodes": []}
        ]}
      ], "floating_nodes": [
        {"id": 8, "type": "floating_con", "name": "Ödev – 作業", "pid": 4103, "app_id": "org.example.Gtk",
         "focused": %FLOAT%, "nodes": []}
      ]}
    ]}
  ]})";

std::string tree_with_focus(const std::string& which)
{
    std::string tree = TREE;
    for (std::string key : {"FOOT", "X11", "FLOAT"}) {
        auto marker = "%" + key + "%";
        tree.replace(tree.find(marker), marker.size(), key == which ? "true" : "false");
    }
    return tree;
}

TEST(SwayTree, FindsTheFocusedWindowWhereverItIs)
{
    struct Case {
        const char* focus;
        pid_t pid;
        const char* app_id;
        const char* title;
    };
    const std::vector<Case> cases = {
        {"FOOT", 4101, "foot", "~ - foot"},
        {"X11", 4102, "Xmessage", "Xmessage"}, // XWayland: no app_id, the X11 class instead
        {"FLOAT", 4103, "org.example.Gtk", "Ödev – 作業"},
    };
    for (const auto& c : cases) {
        auto focus = focused_window_in_tree(tree_with_focus(c.focus));
        ASSERT_TRUE(focus.has_value()) << c.focus << ": " << focus.error();
        EXPECT_EQ(focus->pid, c.pid) << c.focus;
        EXPECT_EQ(focus->app_id, c.app_id) << c.focus;
        EXPECT_EQ(focus->title, c.title) << c.focus;
    }
}

TEST(SwayTree, NoFocusedWindowIsAnError)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"nothing focused", tree_with_focus("NONE")},
        // An empty workspace takes the focus: a node without a process.
        {"workspace focused",
            R"({"type":"root","nodes":[{"type":"workspace","name":"2","focused":true,"nodes":[]}]})"},
        {"a pid of zero", R"({"type":"root","nodes":[{"type":"con","focused":true,"pid":0}]})"},
        {"not JSON", "{\"type\":"},
        {"not an object", "[]"},
    };
    for (const auto& [label, tree] : cases)
        EXPECT_FALSE(focused_window_in_tree(tree).has_value()) << label;
}

TEST(ProcessWindow, NamesTheExecutableAndItsStem)
{
    auto window = active_window_of_process(::getpid(), "A title");
    ASSERT_TRUE(window.has_value()) << window.error();
    EXPECT_EQ(window->title, "A title");
    EXPECT_EQ(window->exe_path, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(window->app_name, "sway_probes_test");

    EXPECT_FALSE(active_window_of_process(0x7ffffff0, "gone").has_value());
}

TEST(SwayProbe, WithoutASocketTheQueryFails)
{
    ::unsetenv("SWAYSOCK");
    auto window = sway_foreground_window();
    ASSERT_FALSE(window.has_value());
    EXPECT_EQ(window.error(), "SWAYSOCK is not set");
    ::setenv("SWAYSOCK", "/nonexistent/sway-ipc.sock", 1);
    window = sway_foreground_window();
    ASSERT_FALSE(window.has_value());
    EXPECT_NE(window.error().find("Cannot connect to sway"), std::string::npos) << window.error();
}

} // namespace
} // namespace kestrimond
