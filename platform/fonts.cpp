#include "platform/fonts.h"

#include <QFontDatabase>
#include <QHash>

#include <algorithm>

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

// Whether the face itself is installed. The font database's list is asked, not hasFamily(): that
// also asks the font configuration what the name stands for, a match costing a fifth of a
// millisecond at start for each face, and answers for whatever face the name is an alias of.
bool installed(const QString& face)
{
    const QStringList families = QFontDatabase::families();
    return std::any_of(families.cbegin(), families.cend(), [&face](const QString& family) {
        // A face several foundries make is listed once for each, as "Face [Foundry]".
        const qsizetype foundry = family.indexOf(QLatin1StringView(" ["));
        return QStringView(family)
                   .first(foundry < 0 ? family.size() : foundry)
                   .compare(face, Qt::CaseInsensitive)
            == 0;
    });
}

} // namespace

QString resolvedFace(const QString& face)
{
    // Asking the font database costs a font match each time, and the windows ask for the same
    // two faces for every element. Fonts installed while a program runs are seen at its next
    // start. Faces are resolved on the thread that builds the windows.
    static QHash<QString, QString> resolved;
    if (const auto known = resolved.constFind(face); known != resolved.constEnd())
        return *known;
    QString result = face;
    if (!installed(face)) {
        for (const Substitute& substitute : substitutes) {
            if (face == QLatin1StringView(substitute.face))
                result = QString::fromLatin1(substitute.replacement);
        }
    }
    resolved.insert(face, result);
    return result;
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
