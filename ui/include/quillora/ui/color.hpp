#pragma once

// Colours. Callers describe colours as red, green, blue and alpha floats (`Rgba`); the toolkit
// styles elements with hue, saturation, lightness and alpha (`Hsla`), converting by the standard
// RGB to HSL formulas with the hue as a fraction of the full turn. `Hsla` converts implicitly from
// `Rgba`, so either form can be handed to a builder.

#include <cstdint>

namespace quillora::ui {

struct Hsla;

struct Rgba {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 1;

    Hsla to_hsla() const;
    // The same colour with its alpha multiplied by `factor`.
    Rgba opacity(float factor) const { return {r, g, b, a * factor}; }

    bool operator==(const Rgba&) const = default;
};

struct Hsla {
    float h = 0;  // hue, 0 to 1 (a fraction of the full turn)
    float s = 0;
    float l = 0;
    float a = 0;  // the default colour is fully transparent

    constexpr Hsla() = default;
    constexpr Hsla(float h_, float s_, float l_, float a_) : h(h_), s(s_), l(l_), a(a_) {}
    Hsla(const Rgba& rgba) : Hsla(rgba.to_hsla()) {}  // NOLINT: implicit by design

    Rgba to_rgba() const;
    Hsla opacity(float factor) const { return {h, s, l, a * factor}; }
    bool is_transparent() const { return a <= 0; }

    bool operator==(const Hsla&) const = default;
};

// 0xRRGGBB, fully opaque.
Rgba rgb(std::uint32_t hex);
// 0xRRGGBBAA.
Rgba rgba(std::uint32_t hex);
constexpr Hsla transparent() {
    return {};
}
constexpr Hsla black() {
    return {0, 0, 0, 1};
}
constexpr Hsla white() {
    return {0, 0, 1, 1};
}

}  // namespace quillora::ui
