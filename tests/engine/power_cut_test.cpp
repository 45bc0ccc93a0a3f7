// The power-cut sweep. A whole run, in each direction, is recorded call by call through the
// engine's system calls: every file and folder made, every write with its bytes, every rename and
// removal, every flush. Then, for each point of the run, the two folders are built anew as a
// power cut right there could have left them on the drive: what was flushed is there; what was
// not flushed is all gone, all there, only its names there, only its data there, or there with
// its last write torn in half. After each, the repair a program makes at its next start must leave
// a whole pair and say only what is true of it, the backup folder's sums file must say what its
// pair holds, the replaced pair must not be lost once the new one is in place, and the next run
// must complete and leave nothing behind but the pair (and the backup folder's sums file).
#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "engine/commit/commit.h"
#include "engine/run/run.h"
#include "engine/sys/sys.h"
#include "tests/support/faulty_calls.h"
#include "tests/support/files.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSet>
#include <QTest>

#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace km;

namespace {

using test::Pair;
using test::pairIn;
using test::putPair;

using test::newPair;
using test::oldPair;

// A change a run made, in terms of the files and folders it touched (numbered as the recording
// met them, so that an inode number the drive reuses is not taken for the file before).
struct Change {
    enum Kind : qint32 {
        Create,
        MakeFolder,
        Write,
        Truncate,
        Rename,
        Unlink,
        SyncFile,
        SyncFolder
    };
    qint32 kind = Create;
    qint32 node = -1; // the file written or flushed, the folder of a name
    QByteArray name {};
    qint32 toNode = -1; // a rename's second folder, a new entry's file
    QByteArray toName {};
    qint64 offset = 0;
    QByteArray bytes {};
    qint32 flags = 0;
};

QDataStream& operator<<(QDataStream& out, const Change& change)
{
    return out << change.kind << change.node << change.name << change.toNode << change.toName
               << change.offset << change.bytes << change.flags;
}

QDataStream& operator>>(QDataStream& in, Change& change)
{
    return in >> change.kind >> change.node >> change.name >> change.toNode >> change.toName
        >> change.offset >> change.bytes >> change.flags;
}

// Records what a run changes through its calls. Files and folders are known by number; the
// folders under the root at the start are numbered first. The test seam shows it each call before
// it is made and tells it each one after.
class Recorder {
public:
    using Call = SystemCalls::Call;
    using Site = SystemCalls::Site;

    explicit Recorder(std::map<ino_t, qint32> known)
        : nodes_(std::move(known))
    {
        next_ = qint32(nodes_.size());
    }
    QList<Change> changes() const { return changes_; }

    int before(const Site& site)
    {
        if (site.call == Call::Open && (site.flags & O_CREAT)) {
            struct stat info { };
            existed_ = ::fstatat(site.fd, site.name, &info, AT_SYMLINK_NOFOLLOW) == 0;
        }
        if (site.call == Call::Write && site.offset < 0) {
            struct stat info { };
            const bool append = (::fcntl(site.fd, F_GETFL) & O_APPEND) != 0;
            position_ = append && ::fstat(site.fd, &info) == 0 ? info.st_size
                                                               : ::lseek(site.fd, 0, SEEK_CUR);
        }
        return 0;
    }

    void after(const Site& site, long long result)
    {
        if (result < 0)
            return;
        const std::lock_guard<std::mutex> hold(mutex_);
        switch (site.call) {
        case Call::Open:
            if ((site.flags & O_CREAT) && !existed_)
                add({ Change::Create, folderOf(site.fd, site.name), baseName(site.name),
                    created(int(result)) });
            else if ((site.flags & O_TRUNC) && (site.flags & O_ACCMODE) != O_RDONLY)
                add({ Change::Truncate, nodeOf(int(result)) });
            break;
        case Call::MakeFolder: {
            struct stat info { };
            if (::fstatat(site.fd, site.name, &info, AT_SYMLINK_NOFOLLOW) == 0)
                add({ Change::MakeFolder, folderOf(site.fd, site.name), baseName(site.name),
                    fresh(info.st_ino) });
            break;
        }
        case Call::Write:
            add({ .kind = Change::Write,
                .node = nodeOf(site.fd),
                .offset = site.offset < 0 ? position_ : site.offset,
                .bytes = QByteArray(static_cast<const char*>(site.data), qsizetype(result)) });
            break;
        case Call::CopyRange:
            add({ .kind = Change::Write,
                .node = nodeOf(site.toFd),
                .offset = site.toOffset,
                .bytes = readOf(site.toFd, site.toOffset, qsizetype(result)) });
            break;
        case Call::Clone: {
            struct stat info { };
            ::fstat(site.toFd, &info);
            add({ Change::Truncate, nodeOf(site.toFd) });
            add({ .kind = Change::Write,
                .node = nodeOf(site.toFd),
                .bytes = readOf(site.toFd, 0, qsizetype(info.st_size)) });
            break;
        }
        case Call::Rename:
            add({ Change::Rename, folderOf(site.fd, site.name), baseName(site.name),
                folderOf(site.toFd, site.toName), baseName(site.toName), 0, {}, site.flags });
            break;
        case Call::Unlink:
            add({ .kind = Change::Unlink,
                .node = folderOf(site.fd, site.name),
                .name = baseName(site.name) });
            break;
        case Call::Sync: {
            struct stat info { };
            ::fstat(site.fd, &info);
            add({ S_ISDIR(info.st_mode) ? Change::SyncFolder : Change::SyncFile, nodeOf(site.fd) });
            break;
        }
        default:
            break;
        }
    }

private:
    void add(Change change) { changes_ << std::move(change); }

    qint32 fresh(ino_t inode)
    {
        nodes_[inode] = next_;
        return next_++;
    }
    qint32 created(int fd)
    {
        struct stat info { };
        ::fstat(fd, &info);
        return fresh(info.st_ino);
    }
    qint32 nodeOf(int fd)
    {
        struct stat info { };
        if (::fstat(fd, &info) != 0)
            return -1;
        const auto found = nodes_.find(info.st_ino);
        return found == nodes_.end() ? -1 : found->second;
    }
    // The folder a name is in: the open folder, or the folder of a path.
    qint32 folderOf(int fd, const char* name)
    {
        const QByteArray path(name);
        const qsizetype slash = path.lastIndexOf('/');
        if (slash < 0)
            return nodeOf(fd);
        struct stat info { };
        if (::fstatat(fd, path.left(std::max<qsizetype>(slash, 1)).constData(), &info, 0) != 0)
            return -1;
        const auto found = nodes_.find(info.st_ino);
        return found == nodes_.end() ? -1 : found->second;
    }
    static QByteArray baseName(const char* name)
    {
        const QByteArray path(name);
        return path.mid(path.lastIndexOf('/') + 1);
    }
    static QByteArray readOf(int fd, qint64 offset, qsizetype size)
    {
        QByteArray bytes(size, '\0');
        const ssize_t got = ::pread(fd, bytes.data(), std::size_t(size), offset);
        bytes.truncate(std::max<ssize_t>(got, 0));
        return bytes;
    }

    std::mutex mutex_;
    std::map<ino_t, qint32> nodes_;
    qint32 next_ = 0;
    bool existed_ = false;
    qint64 position_ = 0;
    QList<Change> changes_;
};

// The files and folders under the root, as the model holds them.
struct Node {
    bool folder = false;
    QByteArray bytes {};
    std::map<QByteArray, qint32> entries;
};

struct Tree {
    std::map<qint32, Node> nodes;
};

// The tree at the start: every folder and file under the root, numbered in the order met.
Tree treeAtStart(const QString& root, std::map<ino_t, qint32>& numbers)
{
    Tree tree;
    std::function<qint32(const QString&)> visit = [&](const QString& path) -> qint32 {
        const QByteArray encoded = QFile::encodeName(path);
        struct stat info { };
        ::lstat(encoded.constData(), &info);
        const qint32 number = qint32(numbers.size());
        numbers[info.st_ino] = number;
        Node node;
        node.folder = S_ISDIR(info.st_mode);
        if (node.folder) {
            const QStringList names = QDir(path).entryList(
                QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
            for (const QString& name : names)
                node.entries[QFile::encodeName(name)] = visit(path + QLatin1Char('/') + name);
        } else {
            node.bytes = test::readFile(path);
        }
        tree.nodes[number] = std::move(node);
        return number;
    };
    visit(root);
    return tree;
}

void apply(Tree& tree, const Change& change, qsizetype keepBytes = -1)
{
    auto folder = [&](qint32 number) -> Node* {
        const auto found = tree.nodes.find(number);
        return found != tree.nodes.end() && found->second.folder ? &found->second : nullptr;
    };
    switch (change.kind) {
    case Change::Create:
    case Change::MakeFolder:
        tree.nodes[change.toNode].folder = change.kind == Change::MakeFolder;
        if (Node* in = folder(change.node))
            in->entries[change.name] = change.toNode;
        break;
    case Change::Write: {
        QByteArray& bytes = tree.nodes[change.node].bytes;
        const QByteArray part = keepBytes < 0 ? change.bytes : change.bytes.left(keepBytes);
        if (bytes.size() < change.offset + part.size())
            bytes.resize(change.offset + part.size(), '\0');
        bytes.replace(change.offset, part.size(), part);
        break;
    }
    case Change::Truncate:
        tree.nodes[change.node].bytes.clear();
        break;
    case Change::Rename: {
        Node* from = folder(change.node);
        Node* to = folder(change.toNode);
        if (!from || !to || !from->entries.contains(change.name))
            break;
        const qint32 moved = from->entries[change.name];
        if (change.flags == RENAME_EXCHANGE && to->entries.contains(change.toName)) {
            std::swap(from->entries[change.name], to->entries[change.toName]);
            break;
        }
        if (change.flags == RENAME_NOREPLACE && to->entries.contains(change.toName))
            break;
        from->entries.erase(change.name);
        to->entries[change.toName] = moved;
        break;
    }
    case Change::Unlink:
        if (Node* in = folder(change.node))
            in->entries.erase(change.name);
        break;
    case Change::SyncFile:
    case Change::SyncFolder:
        break;
    }
}

// Whether a later flush in the first `end` changes puts change `index` on the drive.
bool flushedBefore(const QList<Change>& changes, qsizetype index, qsizetype end)
{
    const Change& change = changes[index];
    const bool data = change.kind == Change::Write || change.kind == Change::Truncate;
    QSet<qint32> folders;
    if (!data) {
        folders << change.node;
        if (change.kind == Change::Rename)
            folders << change.toNode;
    }
    for (qsizetype later = index + 1; later < end; ++later) {
        const Change& flush = changes[later];
        if (data && flush.kind == Change::SyncFile && flush.node == change.node)
            return true;
        if (!data && flush.kind == Change::SyncFolder)
            folders.remove(flush.node);
    }
    return !data && folders.isEmpty();
}

enum class Cut { FlushedOnly, Everything, NamesNotData, DataNotNames, LastWriteTorn };

// The tree a power cut after the first `end` changes could leave, as the cut has it.
Tree treeAfterCut(const Tree& start, const QList<Change>& changes, qsizetype end, Cut cut)
{
    Tree tree = start;
    qsizetype torn = -1;
    if (cut == Cut::LastWriteTorn) {
        for (qsizetype i = end - 1; i >= 0 && torn < 0; --i) {
            if (changes[i].kind == Change::Write && changes[i].bytes.size() > 1
                && !flushedBefore(changes, i, end))
                torn = i;
        }
        if (torn < 0)
            return tree;
    }
    for (qsizetype i = 0; i < end; ++i) {
        const Change& change = changes[i];
        const bool data = change.kind == Change::Write || change.kind == Change::Truncate;
        bool kept = flushedBefore(changes, i, end);
        switch (cut) {
        case Cut::FlushedOnly:
            break;
        case Cut::Everything:
        case Cut::LastWriteTorn:
            kept = true;
            break;
        case Cut::NamesNotData:
            kept = kept || !data;
            break;
        case Cut::DataNotNames:
            kept = kept || data;
            break;
        }
        if (kept)
            apply(tree, change, i == torn ? change.bytes.size() / 2 : -1);
    }
    return tree;
}

void build(const Tree& tree, qint32 number, const QString& path)
{
    const Node& node = tree.nodes.at(number);
    if (!node.folder) {
        test::writeFile(path, node.bytes);
        return;
    }
    QDir().mkpath(path);
    for (const auto& [name, child] : node.entries)
        build(tree, child, path + QLatin1Char('/') + QFile::decodeName(name));
}

// Everything under a folder, by path: two cuts that leave the same are checked once.
QByteArray fingerprint(const Tree& tree, qint32 number, const QByteArray& path)
{
    const Node& node = tree.nodes.at(number);
    if (!node.folder)
        return path + '=' + QCryptographicHash::hash(node.bytes, QCryptographicHash::Md5).toHex()
            + '\n';
    QByteArray text = path + "/\n";
    for (const auto& [name, child] : node.entries)
        text += fingerprint(tree, child, path + '/' + name);
    return text;
}

// Whether the pair is somewhere under the folder, as a kept pair is; with its sums beside it
// where it was kept by a backup.
bool keptUnder(const QString& folder, const Pair& pair, bool withSums)
{
    QDirIterator it(
        folder, { QStringLiteral("data.mdb") }, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).absolutePath() != QDir(folder).absolutePath()
            && pairIn(QFileInfo(path).absolutePath()) == pair
            && (!withSums || test::sumsAgree(QFileInfo(path).absolutePath())))
            return true;
    }
    return false;
}

CopyReport runIn(const QString& root, CopyDirection direction, SystemCalls* calls)
{
    const VariantProfile& profile
        = direction == CopyDirection::ToWorkingFolder ? restoreProfile() : backupProfile();
    RunRequest request
        = requestFor(profile, ChosenFolder { root + QStringLiteral("/chosen"), {}, {}, {} },
            root + QStringLiteral("/working"));
    request.options.hooks.calls = calls;
    return copyPair(request);
}

struct Recording {
    Tree start;
    QList<Change> changes;
};

// A whole run, recorded in a process of its own, so that the lock files it leaves name a
// process that is gone, as after a power cut.
Recording recordRun(CopyDirection direction, const QString& root)
{
    std::map<ino_t, qint32> numbers;
    Recording recording { treeAtStart(root, numbers), {} };
    const QString log = root + QStringLiteral(".changes");
    const pid_t child = test::forkAlone();
    if (child == 0) {
        Recorder recorder(numbers);
        test::FaultyCalls calls;
        calls.add({ .run
            = [&recorder](const SystemCalls::Site& site) { return recorder.before(site); } });
        calls.afterEach = [&recorder](const SystemCalls::Site& site, long long result) {
            recorder.after(site, result);
        };
        const CopyReport report = runIn(root, direction, &calls);
        QFile file(log);
        if (!report.outcome.ok() || !file.open(QIODevice::WriteOnly))
            ::_exit(1);
        QDataStream out(&file);
        out << recorder.changes();
        file.close();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return recording;
    QFile file(log);
    if (file.open(QIODevice::ReadOnly)) {
        QDataStream in(&file);
        in >> recording.changes;
    }
    return recording;
}

} // namespace

class PowerCutTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyPoint_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addRow("backup keeping the replaced pair") << int(CopyDirection::ToChosenFolder);
        QTest::addRow("restore keeping the replaced pair") << int(CopyDirection::ToWorkingFolder);
    }

    void everyPoint()
    {
        QFETCH(int, direction);
        const auto way = CopyDirection(direction);
        test::TestDir dir;
        const QString root = dir.createDir(QStringLiteral("recorded"));
        const QString working = dir.createDir(QStringLiteral("recorded/working"));
        const QString chosen = dir.createDir(QStringLiteral("recorded/chosen"));
        const bool backup = way == CopyDirection::ToChosenFolder;
        putPair(backup ? working : chosen, newPair);
        putPair(backup ? chosen : working, oldPair);
        test::putSums(chosen, backup ? oldPair : newPair);

        const Recording recording = recordRun(way, root);
        QVERIFY2(recording.changes.size() > 10, "a whole run is recorded");
        if (qEnvironmentVariableIsSet("KM_SHOW_CHANGES")) {
            for (const Change& c : recording.changes)
                qInfo("%d node %d %s -> %d %s at %lld, %lld bytes, flags %d", c.kind, c.node,
                    c.name.constData(), c.toNode, c.toName.constData(), qlonglong(c.offset),
                    qlonglong(c.bytes.size()), c.flags);
        }
        int flushes = 0;
        for (const Change& change : recording.changes)
            flushes += change.kind == Change::SyncFile || change.kind == Change::SyncFolder;
        QVERIFY(flushes > 0);

        QSet<QByteArray> seen;
        int checked = 0;
        for (qsizetype end = 0; end <= recording.changes.size(); ++end) {
            for (const Cut cut : { Cut::FlushedOnly, Cut::Everything, Cut::NamesNotData,
                     Cut::DataNotNames, Cut::LastWriteTorn }) {
                const Tree tree = treeAfterCut(recording.start, recording.changes, end, cut);
                const QByteArray print = fingerprint(tree, 0, {});
                if (seen.contains(print))
                    continue;
                seen << print;
                ++checked;
                const QString place = dir.path(QStringLiteral("cut-%1-%2").arg(end).arg(int(cut)));
                build(tree, 0, place);
                checkAfterCut(place, way,
                    QStringLiteral("a cut after change %1 of %2 (cut kind %3)")
                        .arg(end)
                        .arg(recording.changes.size())
                        .arg(int(cut)));
                if (QTest::currentTestFailed())
                    return;
                QDir(place).removeRecursively();
            }
        }
        qInfo("%d states checked of %lld changes", checked, qlonglong(recording.changes.size()));
    }

private:
    static void checkAfterCut(const QString& root, CopyDirection way, const QString& where)
    {
        const bool backup = way == CopyDirection::ToChosenFolder;
        const QString from
            = root + (backup ? QStringLiteral("/working") : QStringLiteral("/chosen"));
        const QString to = root + (backup ? QStringLiteral("/chosen") : QStringLiteral("/working"));
        const QByteArray context = where.toUtf8();

        for (const QString& folder : { from, to }) {
            const std::optional<RepairNote> note = repairFolderAtStart(folder);
            if (!note)
                continue;
            const QByteArray said = context + ": " + repairMessage(*note).toUtf8();
            QVERIFY2(note->action != RepairAction::NotRepaired, said.constData());
            QVERIFY2(note->action != RepairAction::NotChecked, said.constData());
            if (note->action == RepairAction::PutBack)
                QVERIFY2(pairIn(folder) == (folder == to ? oldPair : newPair), said.constData());
            if (note->action == RepairAction::Finished)
                QVERIFY2(pairIn(folder) == newPair, said.constData());
        }
        const QString chosen = root + QStringLiteral("/chosen");
        const Pair now = pairIn(to);
        QVERIFY2(now == oldPair || now == newPair, (context + ": the pair is mixed").constData());
        QVERIFY2(
            test::sumsAgree(chosen), (context + ": the pair and its sums are mixed").constData());
        QVERIFY2(pairIn(from) == newPair, (context + ": the source changed").constData());
        if (now == newPair)
            QVERIFY2(keptUnder(to, oldPair, backup),
                (context + ": the replaced pair is lost").constData());

        const CopyReport again = runIn(root, way, nullptr);
        QVERIFY2(again.outcome.ok(),
            (context + ": "
                + (again.outcome.ok()
                        ? QByteArray()
                        : failureMessage(again.outcome.failure(), backupProfile()).toUtf8()))
                .constData());
        QCOMPARE(pairIn(to), newPair);
        QVERIFY2(test::sumsAgree(chosen), (context + ": the new sums are wrong").constData());
        const QStringList pairOnly { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") };
        QVERIFY2(test::namesIn(to) == (backup ? test::backupNames() : pairOnly),
            (context + ": left " + test::namesIn(to).join(QLatin1Char(' ')).toUtf8()).constData());
        QVERIFY2(test::namesIn(from) == (backup ? pairOnly : test::backupNames()),
            (context + ": left " + test::namesIn(from).join(QLatin1Char(' ')).toUtf8())
                .constData());
    }
};

QTEST_GUILESS_MAIN(PowerCutTest)
#include "power_cut_test.moc"
