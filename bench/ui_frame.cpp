// One frame of a window like the application's main window, built, laid out and painted
// headless at 1,220 x 800: a sidebar of 500 shows in a scrolling column, a uniform list of
// episodes (40 rows of 20 px in view) and a text-heavy notes pane of 60 wrapped paragraphs.
// The list's row count varies to show that the frame's cost and memory do not follow it.

#include <benchmark/benchmark.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <cstdio>
#include <fstream>
#include <string>

#include "quillora/ui/test_window.hpp"

using namespace quillora::ui;

namespace {

const Hsla background = rgb(0x1e2128);
const Hsla foreground = rgb(0xe6e8ee);
const Hsla muted = rgb(0x8a90a0);
const Hsla accent = rgb(0x5b8def);

std::string paragraph(int i) {
    std::string p = "Paragraph " + std::to_string(i) + ". ";
    for (int w = 0; w < 12; ++w) {
        p += "We talk about radio drama, serial storytelling and the listeners who keep ";
    }
    return p;
}

class MainWindowView : public View {
  public:
    explicit MainWindowView(std::size_t rows) : rows_(rows) {
        for (int i = 0; i < 60; ++i)
            paragraphs_.push_back(paragraph(i));
    }

    Element render(Window&) override {
        return div()
            .size_full()
            .flex_row()
            .bg(background)
            .text_color(foreground)
            .text_size(13.5f)
            .child(sidebar())
            .child(episode_list())
            .child(notes());
    }

    ScrollHandle list_scroll;

  private:
    Element sidebar() {
        std::vector<Element> shows;
        shows.reserve(500);
        for (int i = 0; i < 500; ++i) {
            shows.push_back(
                div()
                    .id("show-" + std::to_string(i))
                    .flex_row()
                    .items_center()
                    .gap(8)
                    .p_x(12)
                    .h(28)
                    .hover(hovered().bg(foreground.opacity(0.05f)))
                    .child(div().size(8).rounded_full().bg(i % 3 ? muted : accent))
                    .child(
                        text("Show number " + std::to_string(i) + " with a name that needs cutting")
                            .truncate()
                            .min_w_0()
                            .flex_1())
                    .child(text(std::to_string(i % 17)).text_size(11).text_color(muted)));
        }
        return div()
            .id("sidebar-shows")
            .w(224)
            .h_full()
            .overflow_y_scroll()
            .children(std::move(shows));
    }

    Element episode_list() {
        return div().w(380).h_full().child(
            uniform_list("episode-list", rows_, 20,
                         [](std::size_t first, std::size_t last) {
                             std::vector<Element> rows;
                             rows.reserve(last - first);
                             for (std::size_t i = first; i < last; ++i) {
                                 rows.push_back(
                                     div()
                                         .id("episode-" + std::to_string(i))
                                         .flex_row()
                                         .items_center()
                                         .gap(8)
                                         .p_x(8)
                                         .group("episode-row")
                                         .child(text("Episode " + std::to_string(i) +
                                                     ": a title long enough to be cut")
                                                    .truncate()
                                                    .min_w_0()
                                                    .flex_1())
                                         .child(text("2024-05-01")
                                                    .font_family(font_family::monospace)
                                                    .text_size(11)
                                                    .text_color(muted))
                                         .child(div().w(36).h(2).rounded_full().bg(accent)));
                             }
                             return rows;
                         })
                .track_scroll(list_scroll)
                .size_full());
    }

    Element notes() {
        std::vector<Element> blocks;
        for (const std::string& p : paragraphs_) {
            blocks.push_back(text(p).text_color(muted));
        }
        return div()
            .id("notes")
            .flex_1()
            .min_w_0()
            .h_full()
            .p(16)
            .gap(10)
            .overflow_y_scroll()
            .children(std::move(blocks));
    }

    std::size_t rows_;
    std::vector<std::string> paragraphs_;
};

std::size_t count_elements(const Element& e) {
    std::size_t n = 1;
    for (const Element& child : e.children())
        n += count_elements(child);
    return n;
}

double resident_megabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Steady state: each iteration renders, lays out and paints a new frame while the list scrolls
// by a row, as it does while the user moves through it.
void BM_MainWindowFrame(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    auto view = std::make_shared<MainWindowView>(rows);
    TestWindow window(view, {1220, 800});
    window.draw();
    window.paint();
    float offset = 0;
    std::size_t elements = 0;
    for (auto _ : state) {
        offset = offset <= -4000 ? 0 : offset - 20;
        view->list_scroll.set_offset({0, offset});
        const Frame& frame = window.draw();
        elements = count_elements(frame.root());
        Snapshot shot = window.paint();
        benchmark::DoNotOptimize(shot);
    }
    const auto [first, last] = window.frame().find("episode-list")->visible_range();
    state.counters["rows_built"] = static_cast<double>(last - first);
    state.counters["elements"] = static_cast<double>(elements);
    state.counters["rss_mb"] = resident_megabytes();
}
BENCHMARK(BM_MainWindowFrame)->Arg(1000)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Reads every element of the accessible tree as a screen reader reading the whole window would:
// role, name and description; gives how many there are.
std::size_t read_accessible(QAccessibleInterface* node) {
    std::size_t count = 1;
    benchmark::DoNotOptimize(node->role());
    benchmark::DoNotOptimize(node->text(QAccessible::Name));
    benchmark::DoNotOptimize(node->text(QAccessible::Description));
    for (int i = 0; i < node->childCount(); ++i) {
        if (QAccessibleInterface* child = node->child(i)) count += read_accessible(child);
    }
    return count;
}

// The steady frame with a screen reader listening: the accessible tree is rebuilt with every
// frame and its events are sent. With range(1) set, every element of it is also read after
// each frame, as a reader that reads the whole window anew would (a reader does that over the bus,
// not inside the frame; this is the most it could ask of the window's thread).
void BM_MainWindowFrameWithScreenReader(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const bool read_all = state.range(1) != 0;
    auto view = std::make_shared<MainWindowView>(rows);
    AccessibilityListener listener;
    TestWindow window(view, {1220, 800});
    window.draw();
    window.paint();
    QAccessibleInterface* root = window.window().accessible();
    std::size_t exposed = read_accessible(root);
    float offset = 0;
    for (auto _ : state) {
        offset = offset <= -4000 ? 0 : offset - 20;
        view->list_scroll.set_offset({0, offset});
        window.draw();
        if (read_all) exposed = read_accessible(root);
        Snapshot shot = window.paint();
        benchmark::DoNotOptimize(shot);
        listener.take();
    }
    state.counters["accessible"] = static_cast<double>(exposed);
    state.counters["rss_mb"] = resident_megabytes();
}
BENCHMARK(BM_MainWindowFrameWithScreenReader)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond);

// The first frame, with nothing cached: every text shaped anew.
void BM_MainWindowFirstFrame(benchmark::State& state) {
    for (auto _ : state) {
        auto view = std::make_shared<MainWindowView>(10000);
        TestWindow window(view, {1220, 800});
        window.draw();
        Snapshot shot = window.paint();
        benchmark::DoNotOptimize(shot);
    }
}
BENCHMARK(BM_MainWindowFirstFrame)->Unit(benchmark::kMillisecond);

// Input routing on a drawn frame: the pointer sweeps down the sidebar, each move hit-testing the
// frame's elements, resolving hover styles and running the listeners under the pointer.
void BM_PointerMove(benchmark::State& state) {
    auto view = std::make_shared<MainWindowView>(10000);
    TestWindow window(view, {1220, 800});
    window.draw();
    float y = 0;
    for (auto _ : state) {
        y = y >= 790 ? 0 : y + 7;
        window.hover(Point{100, y});
    }
    state.counters["elements"] = static_cast<double>(count_elements(window.frame().root()));
}
BENCHMARK(BM_PointerMove)->Unit(benchmark::kMicrosecond);

}  // namespace
