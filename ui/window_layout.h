#pragma once

// Where each element of the two windows sits, how large it is, and its colours and fonts, per
// variant. Positions and sizes are in twips (1/1440 inch) from the client area's top-left corner
// and are turned into pixels with the screen's logical DPI when a window is built.

#include "core/variant_profile.h"
#include "platform/fonts.h"

#include <QRect>
#include <QRgb>

#include <optional>

namespace km {

struct TwipRect {
    int left;
    int top;
    int width;
    int height;
};

struct TwipSize {
    int width;
    int height;
};

struct ElementLayout {
    TwipRect rect;
    std::optional<QRgb> textColour; // none: the platform's default
    std::optional<FontSpec> font; // none: the platform's default
};

struct MainWindowLayout {
    TwipSize client;
    ElementLayout text5, text4, directory, change, command1, command2, drive1, dir1;
    ElementLayout text1, text3, text6, text9, text7;
    TwipRect shape1, shape2;
};

struct CompletionLayout {
    TwipSize client;
    ElementLayout text1, command1;
};

inline constexpr QRgb windowColour = 0xFFC0C0C0;
inline constexpr QRgb frameColour = 0xFF008080;
inline constexpr QRgb completionColour = 0xFF008080;

const MainWindowLayout& mainWindowLayout(TransferVariant variant);
const CompletionLayout& completionLayout(TransferVariant variant);

int twipsToPixels(int twips, qreal dpi);
QRect twipsToPixels(const TwipRect& rect, qreal dpi);
QSize twipsToPixels(const TwipSize& size, qreal dpi);

} // namespace km
