#include "engine/run/backup_check.h"

#include "core/commit_record.h"
#include "core/errno_meaning.h"
#include "core/pair_sums.h"
#include "core/path_text.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace km {

namespace {

// A folder a user filled with many more entries is not listed further: the earlier backups a
// backup keeps are a handful, in one folder of the backup folder.
constexpr std::size_t entryLimit = 200;

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

QString fileText(const QByteArray& name)
{
    return pathText(name);
}

bool plainFileIn(SystemCalls& calls, int folder, const char* name)
{
    const SysResult<struct stat> info = calls.statAt(folder, name, AT_SYMLINK_NOFOLLOW);
    return info && S_ISREG(info->st_mode);
}

class Checker {
public:
    Checker(SystemCalls& calls, const std::function<bool()>& stopped)
        : calls_(calls)
        , stopped_(stopped)
    {
    }

    // The backup in one folder; none where the folder holds no backup at all.
    std::optional<BackupCheck> check(int folder, const QString& shown)
    {
        BackupCheck result;
        result.folder = shown;
        const QList<QByteArray> names = pairFileNames();
        const SysResult<QByteArray> text
            = readSmallFile(calls_, folder, sumsFileName, sumsLimit + 1);
        if (!text && text.error() == ENOENT) {
            bool any = false;
            for (const QByteArray& name : names)
                any = any || calls_.statAt(folder, name.constData(), AT_SYMLINK_NOFOLLOW).ok();
            if (!any)
                return std::nullopt;
            result.state = BackupState::WithoutSums;
            for (const QByteArray& name : names) {
                if (!plainFileIn(calls_, folder, name.constData()))
                    result.problems
                        << QStringLiteral("%1 is missing or not a plain file").arg(fileText(name));
            }
            return result;
        }
        const QString sumsName = QString::fromLatin1(sumsFileName);
        if (!text) {
            result.state = BackupState::SumsUnusable;
            result.problems << (text.error() == ELOOP || text.error() == EISDIR
                    ? QStringLiteral("%1 is a link or not a plain file").arg(sumsName)
                    : QStringLiteral("%1 cannot be read (%2)")
                          .arg(sumsName, plainReason(text.error())));
            return result;
        }
        const ParsedSums parsed = parseSums(*text, names);
        if (!parsed.sound) {
            result.state = BackupState::SumsUnusable;
            result.problems << QStringLiteral("%1 %2").arg(sumsName, parsed.why);
            return result;
        }
        result.made = parsed.sums.made;
        for (const FileSum& sum : parsed.sums.files)
            checkFile(folder, sum, result);
        return result;
    }

    bool stopped() const { return stopped_ && stopped_(); }

private:
    void checkFile(int folder, const FileSum& sum, BackupCheck& result)
    {
        const QString name = fileText(sum.name);
        const auto damaged = [&result](const QString& problem) {
            if (result.state == BackupState::Whole)
                result.state = BackupState::Damaged;
            result.problems << problem;
        };
        // The size first, from the file's entry: a file that is not the size its sums give is
        // damaged without a byte of it read, however large it is.
        const SysResult<FileDigest> entry = digestOf(calls_, folder, sum.name, Digest::SizeAndTime);
        if (!entry) {
            if (entry.error() == ENOENT)
                damaged(QStringLiteral("%1 is missing").arg(name));
            else if (entry.error() == ELOOP || entry.error() == EISDIR)
                damaged(QStringLiteral("%1 is a link or not a plain file").arg(name));
            else
                unreadable(name, entry.error(), result);
            return;
        }
        if (entry->size != sum.size) {
            damaged(QStringLiteral("%1 is not the size its sums give (%2 bytes, not %3)")
                        .arg(name)
                        .arg(entry->size)
                        .arg(sum.size));
            return;
        }
        if (sum.hash.isEmpty())
            return; // a backup that did not hash its pair: the size is all there is to compare
        const SysResult<FileDigest> read
            = digestOf(calls_, folder, sum.name, Digest::Contents, stopped_);
        if (!read) {
            if (read.error() == ESTALE)
                damaged(QStringLiteral("%1 changed while it was read").arg(name));
            else
                unreadable(name, read.error(), result);
            return;
        }
        if (read->hash != sum.hash)
            damaged(QStringLiteral("%1 differs from its sums").arg(name));
    }

    void unreadable(const QString& name, int err, BackupCheck& result) const
    {
        if (result.state != BackupState::Damaged)
            result.state = BackupState::Unreadable;
        result.problems << QStringLiteral("%1 cannot be read (%2)").arg(name, plainReason(err));
    }

    SystemCalls& calls_;
    const std::function<bool()>& stopped_;
};

// The names in a folder that are real folders of it (no link, nothing hidden), sorted.
QList<QByteArray> foldersIn(SystemCalls& calls, int folder)
{
    QList<QByteArray> found;
    const SysResult<std::vector<FolderEntry>> entries = calls.readFolder(folder, entryLimit);
    if (!entries)
        return found;
    for (const FolderEntry& entry : *entries) {
        const QByteArray name = QByteArray::fromStdString(entry.name);
        if (name.startsWith('.') || (entry.type != DT_DIR && entry.type != DT_UNKNOWN))
            continue;
        found << name;
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

BackupChecks checkBackups(
    const QString& folder, SystemCalls* calls, const std::function<bool()>& stopped)
{
    SystemCalls& c = calls ? *calls : systemCalls();
    BackupChecks checks;
    SysResult<FileHandle> opened = c.open(
        AT_FDCWD, pathBytes(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (!opened) {
        checks.err = opened.error();
        return checks;
    }
    const FileHandle top = std::move(opened).value();
    Checker checker(c, stopped);
    if (std::optional<BackupCheck> own = checker.check(top.get(), folder))
        checks.backups << *own;
    // The earlier backups are found by what a backup leaves, not by a folder's name: a folder of
    // the backup folder holding folders named by a date and time, each with the mark a run
    // writes there.
    for (const QByteArray& keepName : foldersIn(c, top.get())) {
        const SysResult<FileHandle> keep = c.open(top.get(), keepName.constData(), folderFlags);
        if (!keep)
            continue;
        for (const QByteArray& runName : foldersIn(c, keep->get())) {
            if (!isKeptRunName(runName))
                continue;
            const SysResult<FileHandle> run = c.open(keep->get(), runName.constData(), folderFlags);
            if (!run || !plainFileIn(c, run->get(), keptMarkName))
                continue;
            if (checker.stopped()) {
                checks.stopped = true;
                return checks;
            }
            const QString shown = folder + QLatin1Char('/') + pathText(keepName) + QLatin1Char('/')
                + pathText(runName);
            if (std::optional<BackupCheck> earlier = checker.check(run->get(), shown))
                checks.backups << *earlier;
        }
    }
    checks.stopped = checker.stopped();
    return checks;
}

} // namespace km
