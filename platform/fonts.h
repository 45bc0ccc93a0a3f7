#pragma once

#include <QFont>

namespace km {

enum class FontWeight { Regular, Bold };

using FontFace = const char*;

struct FontSpec {
    FontFace face;
    double points;
    FontWeight weight;
};

// The font for a face, size and weight as the windows name them. A face this machine lacks is
// replaced by a metric-close face from the fonts the programs depend on.
QFont fontFor(const FontSpec& wanted);

// The face actually used for a named face.
QString resolvedFace(const QString& face);

} // namespace km
