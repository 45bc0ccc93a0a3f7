#include "platform/fonts.h"

#include <QFontDatabase>

namespace km {

namespace {

struct Substitute {
    const char* face;
    const char* replacement;
};

// Liberation Sans is drawn to Arial's metrics, and the old bitmap sans serif the windows were laid
// out with is close enough to Arial that its texts fit the same boxes.
constexpr Substitute substitutes[] = {
    { "MS Sans Serif", "Liberation Sans" },
    { "Arial", "Liberation Sans" },
};

} // namespace

QString resolvedFace(const QString& face)
{
    if (QFontDatabase::hasFamily(face))
        return face;
    for (const Substitute& substitute : substitutes) {
        if (face == QLatin1StringView(substitute.face))
            return QString::fromLatin1(substitute.replacement);
    }
    return face;
}

QFont fontFor(const FontSpec& wanted)
{
    QFont font(resolvedFace(QString::fromLatin1(wanted.face)));
    font.setPointSizeF(wanted.points);
    font.setWeight(wanted.weight == FontWeight::Bold ? QFont::Bold : QFont::Normal);
    font.setItalic(false);
    return font;
}

} // namespace km
