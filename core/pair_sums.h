#pragma once

// The small hidden file a backup leaves beside its pair (".data.mdb.sums"): the name, size and
// hash of each of the two files as the backup read them, and when the backup was made. A restore
// compares what it reads of the backup with it before anything is replaced. A sums file found in
// a folder may have been changed, cut short, copied from elsewhere or made to do harm, so reading
// one trusts nothing in it: it is either exactly what a backup writes for the pair, or it is not
// acted on.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <array>

namespace km {

// A sums file is a few lines; anything larger is not one of the program's.
inline constexpr qsizetype sumsLimit = 4096;

struct FileSum {
    QByteArray name; // "data.mdb" or "Datapay.mdb"
    qint64 size = 0;
    QByteArray hash; // XXH3-128 of the contents, 16 bytes; empty when the backup did not hash it

    friend bool operator==(const FileSum&, const FileSum&) = default;
};

struct PairSums {
    std::array<FileSum, 2> files; // "data.mdb" first
    QDateTime made; // when the backup was made, in UTC

    friend bool operator==(const PairSums&, const PairSums&) = default;
};

QByteArray sumsText(const PairSums& sums);

struct ParsedSums {
    bool sound = false;
    PairSums sums; // when sound
    QString
        why; // when not: what is wrong with it, in plain words ("is not one this program writes")
};

// Reads a sums file found in a folder whose pair is made of the files named by pairNames.
ParsedSums parseSums(QByteArrayView text, const QList<QByteArray>& pairNames);

} // namespace km
