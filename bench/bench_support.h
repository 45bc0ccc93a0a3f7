#pragma once

// What both benchmarks need: a made-up data file of a given size, and a median.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace km::bench {

inline void writeSample(const QString& path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    QByteArray block(1 << 20, '\0');
    for (qsizetype i = 0; i < block.size(); ++i)
        block[i] = char(i * 131 + 7);
    for (qint64 done = 0; done < bytes; done += block.size()) {
        // Each block differs from the last, so no file system can fold them together.
        block[0] = char(done >> 20);
        file.write(block.constData(), std::min<qint64>(block.size(), bytes - done));
    }
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace km::bench
