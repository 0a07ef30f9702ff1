// End to end: what a show of the real kestrimond-agent program's window puts on the screen, picture by
// picture, on an X11 desktop (Xvfb, openbox) against the development cloud run in this process on
// 127.0.0.1:8787. From the show request until the page is drawn the test takes pictures of the window as
// fast as the X server gives them: each must be the page's ground colour or the drawn page, never a blank
// window, "Initializing…" or the markup's fallback version. Pictures that break the rule are saved into the
// build folder (tests/e2e_show_*.png) for a person to look at.
//
// The suite needs port 8787 and the user's single-instance name for itself.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

// gtest before the X11 headers, whose macro None would break it.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "config.hpp"
#include "support/agent_suite.hpp"
#include "support/desktop_process.hpp"
#include "support/files.hpp"
#include "support/process_tree.hpp"
#include "support/temp_data_dir.hpp"
#include "support/wait.hpp"
#include "support/x_session.hpp"

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentProcess;
using testing::AgentSuite;
using testing::eventually;
using testing::run_command;
using testing::window_process_of;

constexpr const char* WINDOW_TITLE = "Kestrimond Agent";
// The page's ground colour (--bg of page/style.css), which the window shows until the page is drawn.
constexpr std::uint32_t GROUND = 0xECEEF1;
// The log line of the window process when the page said it was drawn and the window uncovered it.
constexpr const char* DRAWN_LINE = "The page said it was drawn";

std::filesystem::path build_folder()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// One picture of a window's area of the screen: 0xRRGGBB per pixel, row by row.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    bool seen_after_drawn = false; // taken after the window process said the page was drawn
};

// A part of a picture.
struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// How many pixels of two pictures differ clearly in a colour, in `area` or in the whole picture; every
// pixel when their sizes differ.
std::size_t pixels_apart(const Picture& a, const Picture& b, std::optional<Area> area = std::nullopt)
{
    if (a.width != b.width || a.height != b.height)
        return std::max(a.pixels.size(), b.pixels.size()) + 1;
    const Area part = area.value_or(Area {0, 0, a.width, a.height});
    std::size_t apart = 0;
    for (int row = part.y; row < part.y + part.height; ++row)
        for (int column = part.x; column < part.x + part.width; ++column) {
            const auto i = static_cast<std::size_t>(row * a.width + column);
            for (int shift : {0, 8, 16}) {
                const int one = static_cast<int>((a.pixels[i] >> shift) & 0xFF);
                const int other = static_cast<int>((b.pixels[i] >> shift) & 0xFF);
                if (std::abs(one - other) > 40) {
                    ++apart;
                    break;
                }
            }
        }
    return apart;
}

// Where the drawn page shows what a page that is not drawn yet shows otherwise: the status card (the
// page's dark box, "Initializing…" before the first status) and the footer (the markup's fallback
// version). The card is found as the rows that are dark for more than half their width (texts in the same
// colour are far thinner).
std::vector<Area> placeholder_areas(const Picture& page)
{
    constexpr std::uint32_t dark = 0x121417;
    int top = page.height;
    int bottom = -1;
    int left = page.width;
    int right = -1;
    for (int row = 0; row < page.height; ++row) {
        const auto begin = page.pixels.begin() + row * page.width;
        if (std::count(begin, begin + page.width, dark) * 2 <= page.width)
            continue;
        top = std::min(top, row);
        bottom = std::max(bottom, row);
        left = std::min(left, static_cast<int>(std::find(begin, begin + page.width, dark) - begin));
        right = std::max(right,
            page.width - 1 - static_cast<int>(std::find(std::make_reverse_iterator(begin + page.width),
                                 std::make_reverse_iterator(begin), dark)
                - std::make_reverse_iterator(begin + page.width)));
    }
    std::vector<Area> areas;
    if (bottom >= top && right >= left)
        areas.push_back({left, top, right - left + 1, bottom - top + 1});
    const int footer = std::min(60, page.height);
    areas.push_back({0, page.height - footer, page.width, footer});
    return areas;
}

// How many pixels are not the ground colour.
std::size_t off_ground(const Picture& picture)
{
    return static_cast<std::size_t>(std::count_if(
        picture.pixels.begin(), picture.pixels.end(), [](std::uint32_t pixel) { return pixel != GROUND; }));
}

// Saves a picture as PNG (through ImageMagick's convert) into the build folder; returns its path.
std::string save(const Picture& picture, const std::string& name)
{
    const auto raw = build_folder() / fmt::format("e2e_show_{}.rgb", name);
    std::string bytes;
    bytes.reserve(picture.pixels.size() * 3);
    for (std::uint32_t pixel : picture.pixels)
        bytes += {char((pixel >> 16) & 0xFF), char((pixel >> 8) & 0xFF), char(pixel & 0xFF)};
    testing::write_file(raw, bytes);
    const auto png = build_folder() / fmt::format("e2e_show_{}.png", name);
    run_command({"convert", "-size", fmt::format("{}x{}", picture.width, picture.height), "-depth", "8",
        fmt::format("rgb:{}", raw.string()), png.string()});
    std::filesystem::remove(raw);
    return png.string();
}

// The test's connection to the display, with what this suite asks of it beyond the shared queries.
class ShowScreen : public testing::XSession {
public:
    ShowScreen()
    {
        // Windows come and go while the screen is looked at: a request about one that is gone fails and
        // is skipped.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }

    // The viewable client window of process `pid` titled as the agent's window.
    std::optional<Window> shown_window(pid_t pid)
    {
        for (Window window : windows_titled(WINDOW_TITLE, pid))
            if (viewable(window))
                return window;
        return std::nullopt;
    }

    // A picture of the window's area of the screen (what is on the screen there, as a person sees it).
    std::optional<Picture> picture(Window window)
    {
        XWindowAttributes attributes {};
        if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable)
            return std::nullopt;
        int x = 0;
        int y = 0;
        Window child = 0;
        XTranslateCoordinates(display_, window, root(), 0, 0, &x, &y, &child);
        XImage* image = XGetImage(display_, root(), x, y, static_cast<unsigned>(attributes.width),
            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (!image)
            return std::nullopt;
        Picture picture {attributes.width, attributes.height, {}};
        picture.pixels.reserve(static_cast<std::size_t>(attributes.width * attributes.height));
        for (int row = 0; row < attributes.height; ++row)
            for (int column = 0; column < attributes.width; ++column)
                picture.pixels.push_back(
                    static_cast<std::uint32_t>(XGetPixel(image, column, row) & 0xFFFFFF));
        XDestroyImage(image);
        return picture;
    }

    // Puts the pointer in the screen's top-left corner, away from where the window appears, so that no
    // hover look changes the page while it is pictured.
    void park_pointer()
    {
        XWarpPointer(display_, 0, root(), 0, 0, 0, 0, 0, 0);
        XSync(display_, False);
    }
};

class ShowEndToEnd : public AgentSuite {
protected:
    void SetUp() override
    {
        AgentSuite::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(x.open()) << "no X display";
        ASSERT_EQ(control("/_control/reset", json::object())["status"], 200);
        x.park_pointer();
    }

    // A record paired with the cloud, as after an earlier run: the page draws the connected view.
    void prepare_paired_device()
    {
        ASSERT_TRUE(AgentSuite::prepare_paired_device("win_e2e-show-" + std::to_string(getpid())));
    }

    // Shows the window by a second launch and pictures it as fast as the X server allows (one picture after
    // the other, no pause), from the launch until the page was drawn and the pictures have settled: two in a
    // row alike, after the window process said the page was drawn (or at once, for a page `already_drawn`
    // before the show). `log_from` is where the agent's log stood before the show. Returns the pictures
    // that differ from the one before, in order.
    std::vector<Picture> picture_a_show(AgentProcess& agent, std::size_t log_from, bool already_drawn)
    {
        std::vector<Picture> pictures;
        std::size_t taken = 0;
        AgentProcess second(KESTRIMOND_AGENT_EXECUTABLE, {}, data->root() / "second-launch.log");
        std::optional<Window> window;
        bool drawn = already_drawn;
        const auto give_up = std::chrono::steady_clock::now() + testing::WAIT_LIMIT;
        while (std::chrono::steady_clock::now() < give_up) {
            if (!window)
                if (auto process = window_process_of(agent.pid()))
                    window = x.shown_window(*process);
            if (!window) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            // Read before the picture: a picture taken after the line was read shows what followed it.
            drawn = drawn || agent.log().find(DRAWN_LINE, log_from) != std::string::npos;
            auto picture = x.picture(*window);
            if (!picture)
                continue;
            ++taken;
            // A picture like the one before is kept once: it settles the show when that one was taken
            // after the page was drawn.
            if (!pictures.empty() && pixels_apart(pictures.back(), *picture) == 0) {
                if (pictures.back().seen_after_drawn)
                    break;
                pictures.back().seen_after_drawn = drawn;
                continue;
            }
            picture->seen_after_drawn = drawn;
            pictures.push_back(std::move(*picture));
        }
        std::cout << taken << " pictures taken, " << pictures.size() << " of them different\n";
        EXPECT_EQ(second.wait_exit(), 0);
        return pictures;
    }

    // Every picture is the ground colour alone or the drawn page (the last picture), and the drawn page is
    // more than its ground. The drawn page may change a little while it is pictured (the time of the last
    // report), but never where the page shows its placeholders until it is drawn: the status card and the
    // footer are the drawn page's in every picture that is not the ground alone. Saves the pictures that
    // break the rule, and the drawn page.
    void expect_ground_or_drawn(const std::vector<Picture>& pictures, const std::string& name)
    {
        ASSERT_FALSE(pictures.empty()) << name << ": the window was never pictured";
        const Picture& page = pictures.back();
        std::cout << name << ": the drawn page: " << save(page, name) << "\n";
        EXPECT_TRUE(page.seen_after_drawn) << name << ": the page never said it was drawn";
        // The dark status card and the texts: far more than a few pixels off the ground.
        EXPECT_GT(off_ground(page), page.pixels.size() / 20) << name << ": the drawn page is blank";
        const auto areas = placeholder_areas(page);
        ASSERT_EQ(areas.size(), 2u) << name << ": the drawn page has no status card";
        int wrong = 0;
        for (std::size_t i = 0; i + 1 < pictures.size(); ++i) {
            const Picture& picture = pictures[i];
            if (off_ground(picture) == 0)
                continue;
            const bool placeholders_apart = std::ranges::any_of(
                areas, [&](const Area& area) { return pixels_apart(picture, page, area) > 0; });
            // A blank or white window, or another view, is far from the drawn page as a whole.
            const bool page_apart = pixels_apart(picture, page) > page.pixels.size() / 50;
            if (!placeholders_apart && !page_apart)
                continue;
            ++wrong;
            ADD_FAILURE() << name << ": picture " << i << " of " << pictures.size()
                          << " is neither the ground colour nor the drawn page (" << pixels_apart(picture, page)
                          << " pixels apart): " << save(picture, fmt::format("{}_{}", name, i));
        }
        EXPECT_EQ(wrong, 0);
    }

    ShowScreen x;
};

TEST_F(ShowEndToEnd, ColdShowAndShowWithinTheGracePeriodShowOnlyTheGroundAndTheDrawnPage)
{
    prepare_paired_device();
    // A short grace period, so that the second cold show follows soon after a hide.
    auto& agent = start_agent({"--minimized"}, {"KESTRIMOND_WINDOW_GRACE_MS=1500"});
    ASSERT_TRUE(eventually([&] { return agent.log().find("Monitor started") != std::string::npos; }))
        << agent.log();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(fmt::format("cold show {}", round));
        ASSERT_FALSE(window_process_of(agent.pid()));
        // Cold: the window process starts with the show.
        const auto cold = picture_a_show(agent, agent.log().size(), false);
        expect_ground_or_drawn(cold, fmt::format("cold_{}", round));
        const auto process = window_process_of(agent.pid());
        ASSERT_TRUE(process);

        // Within the grace period: the same process shows its drawn page again.
        auto window = x.shown_window(*process);
        ASSERT_TRUE(window);
        x.request_close(*window);
        ASSERT_TRUE(eventually([&] { return !x.shown_window(*process); }));
        const auto warm = picture_a_show(agent, agent.log().size(), true);
        EXPECT_EQ(window_process_of(agent.pid()), process) << "the window process did not live on";
        expect_ground_or_drawn(warm, fmt::format("within_grace_{}", round));

        // Hidden until the grace period is over and the window process has ended.
        window = x.shown_window(*process);
        ASSERT_TRUE(window);
        x.request_close(*window);
        ASSERT_TRUE(eventually([&] { return !window_process_of(agent.pid()); }));
    }
}

} // namespace
} // namespace kestrimond
