// The text field's hot paths: a keystroke into a field holding a long text (the edit, its undo
// step and the frame that shows it, line shaped anew), and word and cluster motion across a long
// text of mixed scripts and emoji.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "quillora/desktop/text_input.hpp"
#include "quillora/ui/test_window.hpp"

using namespace quillora;
using namespace quillora::desktop;

namespace {

std::string long_text(int words) {
    std::string text;
    for (int i = 0; i < words; ++i)
        text += i % 5 == 4 ? "caf\u00E9, \U0001F44D\U0001F3FD " : "word ";
    return text;
}

class FieldView : public ui::View {
  public:
    std::shared_ptr<TextInput> field;
    ui::Element render(ui::Window& window) override {
        return ui::div().size_full().p(10).child(field->render(window));
    }
};

std::shared_ptr<TextInput> make_field(FieldView* view) {
    return std::make_shared<TextInput>(TextInput::Options{
        "Search podcasts\u2026", false, true, Theme::resolve(ThemeChoice::QuilloraDark, {}),
        [view] { view->notify(); }});
}

// A key typed at the end of a field of `words` words and deleted again, each change painted.
void BM_TypeAndPaint(benchmark::State& state) {
    auto view = std::make_shared<FieldView>();
    view->field = make_field(view.get());
    ui::TestWindow window(view, {800, 60});
    if (!text_input_key_bindings(window.platform())) state.SkipWithError("key bindings");
    view->field->set_text(long_text(static_cast<int>(state.range(0))));
    view->field->focus_handle().focus(window.window());
    for (auto _ : state) {
        window.type_text("a");
        benchmark::DoNotOptimize(window.paint());
        benchmark::DoNotOptimize(window.press("backspace"));
        benchmark::DoNotOptimize(window.paint());
    }
}
BENCHMARK(BM_TypeAndPaint)->Arg(10)->Arg(200)->Arg(1000);

// Word-right from the start to the end, then Left back over every cluster.
void BM_MotionAcrossText(benchmark::State& state) {
    auto view = std::make_shared<FieldView>();
    view->field = make_field(view.get());
    view->field->set_text(long_text(static_cast<int>(state.range(0))));
    TextInput& field = *view->field;
    for (auto _ : state) {
        std::size_t at = 0;
        while (at < field.text().size())
            at = field.next_word_end(at);
        while (at > 0)
            at = field.previous_boundary(at);
        benchmark::DoNotOptimize(at);
    }
}
BENCHMARK(BM_MotionAcrossText)->Arg(200);

}  // namespace
