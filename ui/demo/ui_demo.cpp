// Renders a small sample window with the toolkit (boxes, text wrapping, clamping and ellipsis,
// styled runs, SVG icons, a picture with its fallback, a uniform list, a custom-painted bar and
// an overlay menu) into a PNG file, so that a person can look at what the toolkit draws.
//
//   quillora_ui_demo [output.png]

#include <fmt/format.h>

#include <QImage>
#include <QPainter>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "quillora/ui/test_window.hpp"

using namespace quillora::ui;

namespace {

// The markup is plain black; the elements that show an icon choose its colour with text_color,
// such as white on the player's button and muted in the fallback.
const char* const play_icon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="#000">)"
    R"(<path d="M4.2 2.8l9 5.2-9 5.2V2.8z"/></svg>)";
const char* const search_icon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="#000" )"
    R"(stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round">)"
    R"(<circle cx="7.2" cy="7.2" r="4.6"/><path d="M10.6 10.6l3 3"/></svg>)";

const Hsla background = rgb(0x1e2128);
const Hsla sidebar = rgb(0x16181d);
const Hsla foreground = rgb(0xe6e8ee);
const Hsla muted = rgb(0x8a90a0);
const Hsla accent = rgb(0x5b8def);
// White at a tenth of its strength lightens whatever lies below, so one colour serves both the
// sidebar and the main background. With plain alpha blending a channel of 30 becomes about 30 +
// 0.1 × 225 = 52.
const Hsla divider = rgb(0xffffff).opacity(0.1f);

// The sample window's content. It holds no state besides the picture's path: render builds the
// whole element tree anew from four helpers and fixed sample data, so two calls give the same
// tree.
class DemoView : public View {
  public:
    explicit DemoView(std::string artwork) : artwork_(std::move(artwork)) {}

    Element render(Window&) override {
        // The sidebar takes 224 of the window's 900, and the column beside it grows into the other
        // 676. Its min_w_0 lets it be narrower than its longest line; without that, the long
        // titles could push it wider instead of being cut. The menu is the last child so that it
        // is painted over the rest.
        return div()
            .id("root")
            .size_full()
            .flex_row()
            .bg(background)
            .text_color(foreground)
            .text_size(13.5f)
            .child(render_sidebar())
            .child(div()
                       .flex_1()
                       .min_w_0()
                       .flex_col()
                       .child(render_list())
                       .child(render_notes())
                       .child(render_player()))
            .child(render_menu());
    }

  private:
    Element render_sidebar() {
        std::vector<Element> rows;
        // The index makes each id unique. Row 2 is tinted as the selected one, and rows 0, 3, 6
        // and 9 get an accent dot because i % 3 is zero there.
        for (int i = 0; i < 12; ++i) {
            rows.push_back(
                div()
                    .id(fmt::format("show-{}", i))
                    .flex_row()
                    .items_center()
                    .gap(8)
                    .p_x(12)
                    .h(28)
                    .when(i == 2, [](Element& e) { e.bg(accent.opacity(0.14f)); })
                    .child(div().size(8).rounded_full().bg(i % 3 ? muted : accent))
                    .child(text(fmt::format("A show with a rather long name number {}", i))
                               .truncate()
                               .min_w_0()
                               .flex_1()));
        }
        // The heading keeps its own height and the list takes what is left. With min_h_0 the list
        // may be shorter than its 12 rows of 28, 336 in all, and scrolls instead of stretching the
        // sidebar.
        return div()
            .id("sidebar")
            .w(224)
            .h_full()
            .bg(sidebar)
            .border_r(1)
            .border_color(divider)
            .flex_col()
            .child(div()
                       .flex_row()
                       .items_center()
                       .gap(6)
                       .p(12)
                       .child(svg("icons/search.svg").size(14).text_color(muted))
                       .child(text("Shows").text_size(11).text_color(muted)))
            .child(div()
                       .id("sidebar-shows")
                       .flex_1()
                       .min_h_0()
                       .overflow_y_scroll()
                       .children(std::move(rows)));
    }

    Element render_list() {
        // The row callback captures this copy and not the view, so it does not depend on the view
        // when the list calls it.
        const std::string artwork = artwork_;
        // The list has 10000 rows of height 64 but asks the callback just for a range of them. A
        // height of 260 shows rows 0 to 3 in full, as 4 × 64 = 256, and these are the rows
        // images_loaded looks up.
        return div().h(260).border_b(1).border_color(divider).child(
            uniform_list("episode-list", 10000, 64, [artwork](std::size_t first, std::size_t last) {
                std::vector<Element> rows;
                // The range excludes last. Ids use the index in the whole list and not the place
                // within the range, so a row keeps its id when the list scrolls.
                for (std::size_t i = first; i < last; ++i) {
                    rows.push_back(
                        div()
                            .id(fmt::format("row-{}", i))
                            .group("row")
                            .flex_row()
                            .items_center()
                            .gap(12)
                            .p_x(12)
                            .border_b(1)
                            .border_color(divider)
                            .child(
                                img(i % 4 == 3 ? "/nonexistent.png" : artwork)
                                    .id(fmt::format("artwork-{}", i))
                                    .size(44)
                                    .rounded(6)
                                    .with_fallback(
                                        div()
                                            .size_full()
                                            .rounded(6)
                                            .bg(muted.opacity(0.3f))
                                            .items_center()
                                            .justify_center()
                                            .child(
                                                svg("icons/play.svg").size(16).text_color(muted))))
                            .child(div()
                                       .flex_1()
                                       .min_w_0()
                                       .flex_col()
                                       .child(text(fmt::format("Episode {}: a title that is long "
                                                               "enough to be cut with an ellipsis "
                                                               "at the end of its line",
                                                               i))
                                                  .truncate())
                                       .child(text("2024-05-01 · 42:17")
                                                  .font_family(font_family::monospace)
                                                  .text_size(11)
                                                  .text_color(muted)))
                            .child(div()
                                       .flex_row()
                                       .items_center()
                                       .gap(4)
                                       .p_x(8)
                                       .h(24)
                                       .rounded(4)
                                       .border(1)
                                       .border_color(divider)
                                       .when(i != 1,
                                             [](Element& e) {
                                                 // Row 1 shows its button at all times, for
                                                 // comparison; the others reveal theirs while the
                                                 // pointer is over the element that carries the group
                                                 // name "row", which is the whole row and not just
                                                 // the button.
                                                 e.invisible().group_hover("row",
                                                                           hovered().visible());
                                             })
                                       .child(svg("icons/play.svg").size(12))
                                       .child(text("Play").text_size(11))));
                }
                return rows;
            }).size_full());
    }

    Element render_notes() {
        const std::string notes =
            "In this episode we talk about the history of radio drama, the return of serial "
            "storytelling and why audio fiction keeps finding new listeners. Chapters start at "
            "0:00, the interview at 12:34 and listener mail at 1:02:03.";
        // The highlight covers the 5 bytes of "12:34". The time must stay in the notes: if find
        // fails it returns npos, and link + 5 would wrap round to 4, which is no valid range.
        const std::size_t link = notes.find("12:34");
        // The notes get the height the list and the player leave, about 600 - 260 - 56 = 284, and
        // scroll when their text needs more.
        return div()
            .flex_1()
            .min_h_0()
            .p(16)
            .gap(10)
            .flex_col()
            .overflow_y_scroll()
            .child(text("Show notes").text_size(15).font_weight(font_weight::semibold))
            .child(styled_text(notes, {highlight(link, link + 5)
                                           .with_color(foreground)
                                           .with_weight(font_weight::semibold)
                                           .with_underline({1, muted})})
                       .text_color(muted))
            .child(text("Clamped to two lines: " + notes).line_clamp(2).text_color(muted));
    }

    Element render_player() {
        // Button and time labels keep their widths while the seek bar grows into the rest. Both
        // labels are 52 wide, so the bar's ends do not move with the digits shown.
        return div()
            .flex_row()
            .items_center()
            .gap(12)
            .p_x(16)
            .h(56)
            .border_t(1)
            .border_color(divider)
            .bg(sidebar)
            .child(div()
                       .flex_row()
                       .items_center()
                       .gap(6)
                       .p_x(10)
                       .h(28)
                       .rounded(6)
                       .bg(accent)
                       .child(svg("icons/play.svg").size(12).text_color(white()))
                       .child(text("Play").text_size(11).text_color(white())))
            .child(text("12:34").font_family(font_family::monospace).text_size(11).w(52))
            .child(
                canvas([](const Bounds& b, Painter& p) {
                    // Everything is placed around the vertical centre of the canvas: with a height
                    // of 20 it lies 10 below the top, and the track of thickness 3 reaches 1.5 to
                    // either side.
                    const float c = b.y + b.height / 2;
                    p.paint_quad(Quad::filled({b.x, c - 1.5f, b.width, 3}, 1.5f, muted));
                    p.paint_quad(Quad::filled({b.x, c - 1.5f, b.width * 0.35f, 3}, 1.5f, accent));
                    // The knob is painted last so that it covers the end of the filled part.
                    // Taking 5 off both coordinates centres its 10 by 10 square there, and the
                    // radius of 5 makes it a circle. On a bar 400 wide the fill ends at 140 and
                    // the knob spans 135 to 145.
                    p.paint_quad(
                        Quad::filled({b.x + b.width * 0.35f - 5, c - 5, 10, 10}, 5, foreground));
                })
                    .id("seek-bar")
                    .flex_1()
                    .h(20))
            .child(text("42:17").font_family(font_family::monospace).text_size(11).w(52));
    }

    Element render_menu() {
        std::vector<Element> items;
        const char* labels[] = {"Open", "Show settings", "Unsubscribe"};
        // The bound must match the number of labels. The first item is drawn as the highlighted
        // one; the others have a transparent border of the same width, so that their labels line
        // up with it. The last gets a red label.
        for (int i = 0; i < 3; ++i) {
            items.push_back(div()
                                .id(fmt::format("menu-item-{}", i))
                                .h(28)
                                .p_x(8)
                                .flex_row()
                                .items_center()
                                .border_l(2)
                                .border_color(i == 0 ? accent : transparent())
                                .when(i == 0, [](Element& e) { e.bg(accent.opacity(0.14f)); })
                                .text_size(12.5f)
                                .text_color(i == 2 ? rgb(0xe06c75) : foreground)
                                .child(text(labels[i]).truncate()));
        }
        // Being absolute, the menu takes no room in the row. It spans 150 to 366 across, over both
        // the sidebar's edge and the list, and about 90 to 184 down: three items of 28, padding of
        // 4 twice and two borders of 1.
        return div()
            .id("context-menu")
            .absolute()
            .left(150)
            .top(90)
            .w(216)
            .p_y(4)
            .bg(rgb(0x2a2e37))
            .border(1)
            .border_color(rgb(0xffffff).opacity(0.28f))
            .children(std::move(items));
    }

    // The file has to exist until the pictures are decoded; main removes its folder after
    // paint_demo returns.
    std::string artwork_;
};

// A picture to show in the rows, written into `folder`: a wide gradient, so that cover cropping
// is visible. Empty when it cannot be written.
std::string write_artwork(const std::filesystem::path& folder) {
    const auto path = folder / "artwork.png";
    // A new QImage has undefined pixels, which is fine here because the gradient fills its whole
    // area. Shown as a 44 square, the picture is scaled by 44 / 120 to 88 by 44, so cropping to
    // the middle cuts 22 off each side.
    QImage image(240, 120, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 240, 120);
    gradient.setColorAt(0, QColor(0xf0, 0x8a, 0x5d));
    gradient.setColorAt(1, QColor(0x5b, 0x3f, 0xb8));
    painter.fillRect(image.rect(), gradient);
    // The circle spans 90 to 150 across, inside the middle part from 60 to 180 that cropping
    // keeps. A circle that looks oval or off centre in a row means that the picture was squeezed
    // or cropped wrongly.
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(120, 60), 30, 30);
    // Painting has to be finished before the image is saved.
    painter.end();
    if (!image.save(QString::fromStdString(path.string()))) return {};
    return path.string();
}

// Whether the first rows show what they should: the picture where it loaded, the fallback where
// its file is missing (every fourth row).
bool images_loaded(const Frame& frame) {
    // Four rows cover both outcomes: 0 to 2 must have loaded the picture, and row 3 must have
    // failed on its missing file. A picture still being decoded matches neither, so call this
    // after waiting for the images.
    for (int i = 0; i < 4; ++i) {
        const Element* image = frame.find(fmt::format("artwork-{}", i));
        const ImageState expected = i % 4 == 3 ? ImageState::Failed : ImageState::Ready;
        // The null check comes first because find gives no element for an id that is not in the
        // frame.
        if (!image || image->image_state() != expected) {
            std::fprintf(stderr, "row %d does not show its %s\n", i,
                         expected == ImageState::Ready ? "picture" : "fallback");
            return false;
        }
    }
    return true;
}

// Paints the demo into `output`, with its picture in `folder`.
int paint_demo(const std::string& output, const std::filesystem::path& folder) {
    const std::string artwork = write_artwork(folder);
    if (artwork.empty()) {
        std::fprintf(stderr, "cannot write the picture into %s\n", folder.c_str());
        return 1;
    }
    auto view = std::make_shared<DemoView>(artwork);
    // The names given here must equal those passed to svg() in the view, since that is how the
    // icons are found.
    TestWindow window(view, {900, 600}, 2,
                      std::make_shared<StaticAssets>(std::vector<StaticAssets::Entry>{
                          {"icons/play.svg", play_icon}, {"icons/search.svg", search_icon}}));
    // The rows, and with them the pictures to wait for, exist only once a frame has been built, so
    // this comes before the wait.
    window.window().frame();
    if (!window.wait_for_images()) {
        std::fprintf(stderr, "the pictures were not decoded within 5 s\n");
        return 1;
    }
    // A fresh frame is built after the wait, so that its elements report how decoding ended.
    if (!images_loaded(window.frame())) return 1;
    // The point lies in row 2, as 150 / 64 is between 2 and 3, and to the right of the menu, which
    // ends at 366. That row's Play button therefore appears in the picture. The hover must come
    // before the paint.
    window.hover(Point{400, 150});
    auto status = window.paint().save_png(output);
    if (!status) {
        std::fprintf(stderr, "%s\n", status.error().to_string().c_str());
        return 1;
    }
    std::printf("wrote %s\n", output.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string output = argc > 1 ? argv[1] : "ui-demo.png";
    // Qt needs its application object before fonts and windows are used, so this precedes the
    // painting.
    ensure_application();
    // The picture goes into a folder of this run's own.
    std::string folder =
        (std::filesystem::temp_directory_path() / "quillora-ui-demo-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so from here on folder holds the real name
    // of the new directory. They must stay at the end of the template.
    if (::mkdtemp(folder.data()) == nullptr) {
        std::perror("cannot make a temporary folder");
        return 1;
    }
    // The status is kept so that the folder is removed after a failed run as well. The view and
    // the window are gone by then, as they are local to paint_demo.
    const int status = paint_demo(output, folder);
    std::filesystem::remove_all(folder);
    return status;
}
