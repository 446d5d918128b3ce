/*
 * Derives the whole palette from seedColor. tone keeps the seed's hue and scales its saturation,
 * and each role chooses a lightness for light or dark brightness. The Active and Inactive groups
 * get identical colours, so a window looks the same whether or not it has focus. The Disabled
 * group overrides only the backgrounds, the text and the highlight. Every other role keeps the
 * value of a default-constructed QPalette.
 */
#include "shared_core/app_theme.h"

namespace kg {

namespace {

// A tone of the seed's hue: `lightness` in 0..1 and a chroma scaled down for
// the quiet surfaces, so every colour of the scheme shares the seed's hue.
QColor tone(double lightness, double chroma)
{
    const QColor seed = QColor::fromRgba(seedColor);
    // Every chroma factor used here is at most 0.8, so the product stays below 1 and the clamp
    // only matters for factors above 1.
    return QColor::fromHslF(seed.hslHueF(), std::min(1.0, seed.hslSaturationF() * chroma), lightness);
}

} // namespace

QColor primaryColor(Brightness brightness)
{
    // The dark accent sits at lightness 0.72 to stand out on surfaces near 0.07; the light accent
    // sits at 0.30 against 0.985.
    return brightness == Brightness::light ? tone(0.30, 0.75) : tone(0.72, 0.60);
}

QPalette buildAppTheme(Brightness brightness)
{
    const bool light = brightness == Brightness::light;
    const QColor primary = primaryColor(brightness);
    // The text on the accent: white on the darker light-mode accent, and a near-black tone on the
    // brighter dark-mode accent.
    const QColor onPrimary = light ? QColor(Qt::white) : tone(0.12, 0.8);
    const QColor surface = light ? tone(0.985, 0.25) : tone(0.07, 0.15);
    const QColor surfaceHigh = light ? tone(0.94, 0.25) : tone(0.14, 0.15);
    const QColor base = light ? QColor(Qt::white) : tone(0.10, 0.12);
    const QColor onSurface = light ? tone(0.10, 0.10) : tone(0.90, 0.10);
    const QColor muted = light ? tone(0.40, 0.10) : tone(0.65, 0.10);
    const QColor outline = light ? tone(0.75, 0.12) : tone(0.30, 0.12);

    QPalette p;
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, surface);
        p.setColor(group, QPalette::WindowText, onSurface);
        p.setColor(group, QPalette::Base, base);
        p.setColor(group, QPalette::AlternateBase, surfaceHigh);
        p.setColor(group, QPalette::Text, onSurface);
        p.setColor(group, QPalette::Button, surfaceHigh);
        p.setColor(group, QPalette::ButtonText, onSurface);
        p.setColor(group, QPalette::BrightText, light ? QColor(0xB3, 0x26, 0x1E) : QColor(0xF2, 0xB8, 0xB5));
        p.setColor(group, QPalette::Highlight, primary);
        p.setColor(group, QPalette::HighlightedText, onPrimary);
        p.setColor(group, QPalette::Link, primary);
        p.setColor(group, QPalette::ToolTipBase, surfaceHigh);
        p.setColor(group, QPalette::ToolTipText, onSurface);
        p.setColor(group, QPalette::PlaceholderText, muted);
        // lighter(130) raises the colour's value to 130 %, so in dark mode Light stays just above
        // the raised surface.
        p.setColor(group, QPalette::Light, light ? QColor(Qt::white) : surfaceHigh.lighter(130));
        p.setColor(group, QPalette::Midlight, surfaceHigh);
        p.setColor(group, QPalette::Mid, outline);
        p.setColor(group, QPalette::Dark, outline.darker(130));
        // Black with an alpha of 60 or 120 out of 255, so shadows are stronger on dark surfaces.
        p.setColor(group, QPalette::Shadow, QColor(0, 0, 0, light ? 60 : 120));
    }
    // lighter(400) multiplies the value of the dark text tone by four, which fades it towards the
    // light background; in dark mode darker(200) halves the light tone.
    const QColor disabledText = light ? tone(0.10, 0.1).lighter(400) : tone(0.9, 0.1).darker(200);
    p.setColor(QPalette::Disabled, QPalette::Window, surface);
    p.setColor(QPalette::Disabled, QPalette::Base, base);
    p.setColor(QPalette::Disabled, QPalette::Button, surfaceHigh);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Text, disabledText);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabledText);
    // A disabled selection uses the outline colour, so it loses the accent.
    p.setColor(QPalette::Disabled, QPalette::Highlight, outline);
    p.setColor(QPalette::Disabled, QPalette::HighlightedText, onSurface);
    return p;
}

} // namespace kg
