/*
 * Holds a constant table for each pairing of window and variant, and converts its twips to pixels.
 * The lookups return references to static tables, so callers share them and need not copy or free
 * anything. The conversions take the DPI as a parameter and keep no state, so one table serves
 * every screen resolution. Each number is rounded on its own, through the single int overload.
 */
#include "ui/window_layout.h"

#include <cmath>

namespace km {

namespace {

// The table entries take their font families from these two names, so a change here reaches both
// windows in both variants.
constexpr FontFace sansSerif = "MS Sans Serif";
constexpr FontFace arial = "Arial";

} // namespace

const MainWindowLayout& mainWindowLayout(TransferVariant variant)
{
    using W = FontWeight;
    // Rectangles read left, top, width, height, and colours are 0xAARRGGBB, so 0xFFFF0000 is
    // opaque red. Designated initialisers must follow the order in which the struct declares its
    // members. At 96 DPI the client area comes to 744 by 512 pixels.
    static constexpr MainWindowLayout backup {
        .client = { 11160, 7680 },
        .text5 = { { 2160, 480, 7080, 690 }, 0xFFC0FFFF, FontSpec { sansSerif, 24, W::Regular } },
        .text4 = { { 240, 6960, 10560, 375 }, 0xFFFF0000, FontSpec { arial, 12, W::Regular } },
        .directory = { { 3000, 2760, 6135, 420 }, 0xFF000000, FontSpec { sansSerif, 12, W::Bold } },
        .change = { { 1560, 2640, 1245, 675 }, std::nullopt, FontSpec { arial, 9, W::Bold } },
        .command1
        = { { 480, 240, 1065, 585 }, std::nullopt, FontSpec { sansSerif, 9.75, W::Bold } },
        .command2
        = { { 8520, 4920, 1830, 1215 }, std::nullopt, FontSpec { sansSerif, 9.75, W::Bold } },
        .drive1 = { { 4320, 4200, 1815, 315 }, std::nullopt, std::nullopt },
        .dir1 = { { 4320, 4680, 2715, 1530 }, std::nullopt, FontSpec { arial, 8.25, W::Regular } },
        .text1 = { { 480, 3840, 3690, 375 }, 0xFF400000, FontSpec { sansSerif, 9.75, W::Bold } },
        .text3 = { { 720, 4200, 3570, 375 }, 0xFF400000, FontSpec { sansSerif, 9.75, W::Bold } },
        .text6 = { { 3120, 5760, 1050, 375 }, 0xFF400000, FontSpec { sansSerif, 9.75, W::Bold } },
        .text9 = { { 3720, 6360, 3810, 375 }, 0xFF0000FF, FontSpec { arial, 12, W::Bold } },
        .text7 = { { 7920, 4440, 2970, 375 }, 0xFF0000FF, FontSpec { sansSerif, 9.75, W::Bold } },
        .shape1 = { 120, 0, 10935, 7605 },
        .shape2 = { 120, 0, 10935, 7575 },
    };
    // A full table rather than a set of differences from the other variant, so a change meant for
    // both has to be made twice. Its client area is slightly smaller, 743 by 509 pixels at 96 DPI.
    static constexpr MainWindowLayout restore {
        .client = { 11145, 7635 },
        .text5 = { { 1815, 330, 8520, 690 }, 0xFFC0FFFF, FontSpec { arial, 18, W::Bold } },
        .text4 = { { 480, 7080, 10290, 375 }, 0xFFFF0000, FontSpec { sansSerif, 12, W::Bold } },
        .directory = { { 3000, 2520, 6135, 420 }, 0xFF000000, FontSpec { sansSerif, 12, W::Bold } },
        .change = { { 1920, 2400, 1005, 585 }, std::nullopt, FontSpec { arial, 9, W::Regular } },
        .command1
        = { { 480, 240, 1065, 585 }, std::nullopt, FontSpec { sansSerif, 9.75, W::Bold } },
        .command2
        = { { 8760, 4680, 1830, 1215 }, std::nullopt, FontSpec { sansSerif, 9.75, W::Bold } },
        .drive1 = { { 4560, 3960, 1815, 315 }, std::nullopt, std::nullopt },
        .dir1 = { { 4560, 4320, 2715, 1530 }, std::nullopt, FontSpec { arial, 8.25, W::Regular } },
        .text1 = { { 480, 3600, 3570, 375 }, 0xFF400000, FontSpec { sansSerif, 9.75, W::Bold } },
        .text3 = { { 240, 3960, 4170, 375 }, 0xFF400000, FontSpec { sansSerif, 9.75, W::Bold } },
        .text6 = { { 3720, 5280, 645, 375 }, 0xFF400000, FontSpec { sansSerif, 9.75, W::Bold } },
        .text9 = { { 4080, 6240, 3810, 375 }, 0xFF8080FF, FontSpec { sansSerif, 12, W::Bold } },
        .text7 = { { 8280, 4200, 2610, 375 }, 0xFF0000FF, FontSpec { sansSerif, 9.75, W::Bold } },
        .shape1 = { 60, 15, 11025, 7605 },
        .shape2 = { 120, 0, 10935, 7575 },
    };
    switch (variant) {
    case TransferVariant::Backup:
        return backup;
    case TransferVariant::Restore:
        return restore;
    }
    // Both variants return above, and without a default case the compiler can warn when a new one
    // is not handled. Getting here with another value is undefined behaviour.
    Q_UNREACHABLE();
}

// The two tables differ only in the left edge and width of text1; the window size, the button, the
// colours and the fonts are the same.
const CompletionLayout& completionLayout(TransferVariant variant)
{
    using W = FontWeight;
    static constexpr CompletionLayout backup {
        .client = { 5730, 2550 },
        .text1 = { { 570, 600, 4785, 510 }, 0xFF800080, FontSpec { arial, 18, W::Regular } },
        .command1
        = { { 2280, 1575, 1110, 660 }, std::nullopt, FontSpec { sansSerif, 12, W::Bold } },
    };
    static constexpr CompletionLayout restore {
        .client = { 5730, 2550 },
        .text1 = { { 1560, 600, 2985, 510 }, 0xFF800080, FontSpec { arial, 18, W::Regular } },
        .command1
        = { { 2280, 1575, 1110, 660 }, std::nullopt, FontSpec { sansSerif, 12, W::Bold } },
    };
    switch (variant) {
    case TransferVariant::Backup:
        return backup;
    case TransferVariant::Restore:
        return restore;
    }
    Q_UNREACHABLE();
}

int twipsToPixels(int twips, qreal dpi)
{
    // Rounds to the nearest pixel, with halves going away from zero. At 96 DPI a pixel is 15
    // twips, so 375 gives 25; at 120 DPI it is 12, so 315 gives 26 and 690, at 57.5, gives 58.
    return int(std::lround(twips * dpi / 1440.0));
}

QRect twipsToPixels(const TwipRect& rect, qreal dpi)
{
    // Width and height are converted by themselves, not as the distance between rounded edges, so
    // equal sizes in twips stay equal in pixels wherever they sit. The far edge can be a pixel off
    // for it: at 120 DPI a left and a width of 690 end at 116, while 1380 converts to 115.
    return { twipsToPixels(rect.left, dpi), twipsToPixels(rect.top, dpi),
        twipsToPixels(rect.width, dpi), twipsToPixels(rect.height, dpi) };
}

QSize twipsToPixels(const TwipSize& size, qreal dpi)
{
    // Uses the same rounding as the rectangles, so a window and an element of equal size in twips
    // match in pixels.
    return { twipsToPixels(size.width, dpi), twipsToPixels(size.height, dpi) };
}

} // namespace km
