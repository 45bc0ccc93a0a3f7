#pragma once

// Paths are the file system's bytes, and a name need not be valid UTF-8 (an old Latin-1 folder
// name, say). Paths travel through the program as text that keeps every byte: each byte that is
// not part of valid UTF-8 is held as one of the code points U+DC80 to U+DCFF, which no valid
// text contains, and turned back into that byte when the path goes to the system.

#include <QByteArray>
#include <QString>

namespace km {

QString pathText(const QByteArray& bytes);
QByteArray pathBytes(const QString& text);

} // namespace km
