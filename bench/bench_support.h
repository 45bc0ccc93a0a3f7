#pragma once

// What both benchmarks need: their options, a made-up pair of data files, and a median.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <QDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// A pair that splits like real data: a large ledger and a smaller payroll file.
inline void writePair(const QString& folder, qint64 totalBytes)
{
    writeSample(folder + QStringLiteral("/data.mdb"), totalBytes * 7 / 10);
    writeSample(folder + QStringLiteral("/Datapay.mdb"), totalBytes - totalBytes * 7 / 10);
}

struct Options {
    qint64 sizeMiB;
    int runs;
    QString disk = QDir::currentPath(); // where the pair is made
    QString other; // the second file system, or the destination
};

// Reads --size-mib N, --runs N, --disk FOLDER and the given flag for `other`.
inline Options parseOptions(int argc, char** argv, Options options, const std::string& otherFlag)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--size-mib")
            options.sizeMiB = std::atoll(argv[i + 1]);
        else if (flag == "--runs")
            options.runs = std::atoi(argv[i + 1]);
        else if (flag == "--disk")
            options.disk = QString::fromLocal8Bit(argv[i + 1]);
        else if (flag == otherFlag)
            options.other = QString::fromLocal8Bit(argv[i + 1]);
    }
    return options;
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace km::bench
