/*
 * Reads, writes and compares the two data files and their sums on a real disk, and starts copies
 * over them for the tests. The file names are fixed here, so that pairIn, putPair, putSums and
 * sumsAgree mean the same files. The run helpers fill folders of a TestDir, which go when it does,
 * then hand a request to copyPair and pass on its report or failure. Most plain helpers end the
 * process on an error they cannot go past, while writeFileOrFail, copyOrFail and setModified use
 * Qt Test's macros, which note the failure and return from the helper alone.
 */
#include "tests/support/files.h"

#include "core/pair_sums.h"
#include "core/variant_profile.h"
#include "engine/sys/sys.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QThread>

#include <unistd.h>

namespace km::test {

TestDir::TestDir()
{
    if (!dir_.isValid())
        qFatal("cannot make a temporary folder");
}

QString TestDir::path(const QString& relative) const
{
    if (relative.isEmpty())
        return dir_.path();
    // An absolute path passes through unchanged, so a path that an earlier call gave can be handed
    // back in: with the folder at /tmp/x, "a/b" becomes /tmp/x/a/b and "/tmp/x/a" stays as it is.
    return QDir::isAbsolutePath(relative) ? relative : dir_.filePath(relative);
}

QString TestDir::createDir(const QString& relative)
{
    const QString full = path(relative);
    // mkpath also succeeds when the folder is already there, so making the same folder twice is no
    // error.
    if (!QDir().mkpath(full))
        qFatal("cannot make folder %s", qPrintable(full));
    return full;
}

QString TestDir::createFile(const QString& relative, const QByteArray& contents)
{
    const QString full = path(relative);
    // Opening a file for writing makes no folders, so the parents come first; if they could not be
    // made, the open below fails and ends the process.
    QDir().mkpath(QFileInfo(full).path());
    QFile file(full);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(contents) != contents.size())
        qFatal("cannot write %s", qPrintable(full));
    return full;
}

void writeFile(const QString& path, const QByteArray& contents)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(contents) != contents.size())
        qFatal("cannot write %s", qPrintable(path));
}

void writeFileOrFail(const QString& path, const QByteArray& contents)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(contents), contents.size());
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // The marker keeps a lost file apart from one of zero bytes in a comparison. A file that holds
    // this very text would look missing.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

QStringList namesIn(const QString& folder)
{
    // System adds entries that Files alone leaves out, such as broken links and sockets.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

Pair pairIn(const QString& folder)
{
    return { readFile(folder + QStringLiteral("/data.mdb")),
        readFile(folder + QStringLiteral("/Datapay.mdb")) };
}

void putPair(const QString& folder, const Pair& pair)
{
    writeFile(folder + QStringLiteral("/data.mdb"), pair.data);
    writeFile(folder + QStringLiteral("/Datapay.mdb"), pair.pay);
}

QStringList backupNames()
{
    // In the order namesIn gives, so that the two compare as lists: "." (46) sorts before "D"
    // (68), and "D" before "d" (100).
    return { QStringLiteral(".data.mdb.sums"), QStringLiteral("Datapay.mdb"),
        QStringLiteral("data.mdb") };
}

namespace {

QByteArray hashOf(const QByteArray& bytes)
{
    ContentHash hash;
    hash.add(bytes.constData(), bytes.size());
    return hash.result();
}

} // namespace

void putSums(const QString& folder, const Pair& pair)
{
    PairSums sums;
    // The places in files follow the order of the names sumsAgree hands to parseSums: data.mdb
    // first, Datapay.mdb second.
    sums.files[0] = FileSum { "data.mdb", pair.data.size(), hashOf(pair.data) };
    sums.files[1] = FileSum { "Datapay.mdb", pair.pay.size(), hashOf(pair.pay) };
    sums.made = QDateTime::currentDateTimeUtc();
    writeFile(folder + QStringLiteral("/.data.mdb.sums"), sumsText(sums));
}

bool sumsAgree(const QString& folder)
{
    const ParsedSums parsed = parseSums(
        readFile(folder + QStringLiteral("/.data.mdb.sums")), { "data.mdb", "Datapay.mdb" });
    const Pair pair = pairIn(folder);
    // sound comes first, so the sizes and hashes of a text that did not parse decide nothing.
    return parsed.sound && parsed.sums.files[0].size == pair.data.size()
        && parsed.sums.files[0].hash == hashOf(pair.data)
        && parsed.sums.files[1].size == pair.pay.size()
        && parsed.sums.files[1].hash == hashOf(pair.pay);
}

pid_t forkAlone()
{
    // When the ten seconds run out the fork is made all the same, with the other threads still
    // there.
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        int others = 0;
        const QDir tasks(QStringLiteral("/proc/self/task"));
        const pid_t self = ::getpid();
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            // Linux lists each thread here under its id, and the main thread's id is the process's
            // own.
            if (task.toInt() == self)
                continue;
            // The kernel keeps 15 characters of a thread's name, which this one exactly fills;
            // comm ends it with a line break, hence trimmed(). A thread that ended since the
            // listing reads as "<missing>" and counts once more, until the next round.
            if (readFile(tasks.filePath(task) + QStringLiteral("/comm")).trimmed()
                != "QtTest Watchdog")
                ++others;
        }
        if (others == 0)
            break;
        QThread::msleep(2);
    }
    return ::fork();
}

QMap<QString, QByteArray> snapshot(const QString& folder)
{
    QMap<QString, QByteArray> files;
    // Without the Subdirectories flag the iterator stays in the folder itself: files in folders
    // below it are not in the map.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(it.fileName(), readFile(path));
    }
    return files;
}

CopyFailure failureOf(const TransferPair& pair, const CopyOptions& options, CopyMonitor* monitor)
{
    CopyReport report = copyPair(pair, options, monitor);
    if (!report.outcome.ok())
        return report.outcome.failure();
    CopyFailure none;
    none.number = 0;
    return none;
}

CopyFailure failureOf(const RunRequest& request, CopyMonitor* monitor)
{
    return failureOf(request.pair, request.options, monitor);
}

void copyOrFail(const TransferPair& pair)
{
    const CopyReport report = copyPair(pair);
    // The message may be evaluated even when the check holds, so failure() is asked for just when
    // there is one.
    QVERIFY2(report.outcome.ok(),
        report.outcome.ok() ? "" : qPrintable(report.outcome.failure().reason));
}

void setModified(const QString& path, const QDateTime& when)
{
    QFile file(path);
    // ReadWrite keeps the contents, where WriteOnly alone would empty the file.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(when, QFileDevice::FileModificationTime));
}

void pairOverOldBackup(TestDir& dir, qsizetype dataBytes, qsizetype payBytes)
{
    const QString working = dir.createDir(QStringLiteral("working"));
    const QString chosen = dir.createDir(QStringLiteral("chosen"));
    writeFileOrFail(working + QStringLiteral("/data.mdb"), QByteArray(dataBytes, 'd'));
    writeFileOrFail(working + QStringLiteral("/Datapay.mdb"), QByteArray(payBytes, 'p'));
    writeFileOrFail(chosen + QStringLiteral("/data.mdb"), "old data");
    writeFileOrFail(chosen + QStringLiteral("/Datapay.mdb"), "old pay");
}

RunRequest runFor(const VariantProfile& profile, const QString& chosen, const QString& working)
{
    return requestFor(profile, ChosenFolder { chosen, {}, {}, {} }, working);
}

// Members are made in the order they are declared: dir before the folders in it, and those before
// from and to, which copy their paths.
PairRun::PairRun(CopyDirection way, const Pair& incoming)
    : direction(way)
    , working(dir.createDir(QStringLiteral("working")))
    , chosen(dir.createDir(QStringLiteral("chosen")))
    , from(way == CopyDirection::ToChosenFolder ? working : chosen)
    , to(way == CopyDirection::ToChosenFolder ? chosen : working)
{
    putPair(from, incoming);
    putPair(to, oldPair);
    // The sums describe what the chosen folder holds: the old pair before a backup, the incoming
    // one before a restore.
    putSums(chosen, way == CopyDirection::ToChosenFolder ? oldPair : incoming);
}

const VariantProfile& PairRun::profile() const
{
    return direction == CopyDirection::ToChosenFolder ? backupProfile() : restoreProfile();
}

CopyReport PairRun::run(SystemCalls* calls) const
{
    RunRequest request = runFor(profile(), chosen, working);
    request.options.hooks.calls = calls;
    return copyPair(request);
}

} // namespace km::test
