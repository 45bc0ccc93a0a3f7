#include "core/data_folder_texts.h"

#include "core/errno_meaning.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace km {

namespace {

// Builds the two forms of a text from a pattern whose %1, %2, ... are literals (paths,
// commands, the program's name). Paragraphs are separated by a blank line. Paths and commands
// stand in paragraphs of their own, one a line, which the rich form never wraps: a path or a
// command broken across lines cannot be read back, nor copied whole.
// Puts each literal in place of its marker in one pass, so that a literal holding a marker of
// its own ("%2" in a folder's name) is left as it is.
QString substitute(const QString& pattern, const QStringList& literals)
{
    QString out;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const qsizetype index = i + 1 < pattern.size() && pattern[i] == QLatin1Char('%')
            ? pattern[i + 1].digitValue() - 1
            : -1;
        if (index >= 0 && index < literals.size()) {
            out += literals[index];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

LauncherText compose(const QString& pattern, const QStringList& literals)
{
    QStringList escaped;
    for (const QString& literal : literals)
        escaped << literal.toHtmlEscaped();
    QString rich;
    for (const QString& paragraph : pattern.split(QStringLiteral("\n\n"))) {
        const QStringList lines = paragraph.split(QLatin1Char('\n'));
        // A line that is only a literal, or a one-word label and a literal ("Folder: %2").
        static const QRegularExpression literalLine(QStringLiteral("^(\\w+: )?%\\d$"));
        const bool literal = std::all_of(lines.begin(), lines.end(),
            [](const QString& line) { return literalLine.match(line).hasMatch(); });
        QStringList html;
        for (const QString& line : lines)
            html << substitute(line.toHtmlEscaped(), escaped);
        // A paragraph of paths and commands is never wrapped: each stands whole on its line,
        // set in from the words around it.
        rich += literal ? QStringLiteral("<p style=\"margin-left:1.5em; white-space:pre\">%1</p>")
                              .arg(html.join(QStringLiteral("<br>")))
                        : QStringLiteral("<p>%1</p>").arg(html.join(QLatin1Char(' ')));
    }
    return { substitute(pattern, literals), rich };
}

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// What is wrong with the folder a setting names, as the end of a sentence that begins with the
// setting.
QString whatIsWrong(const DataFolderSetting& setting)
{
    switch (*setting.problem) {
    case FolderProblem::NotSet:
        return {};
    case FolderProblem::SettingUnreadable:
        return QStringLiteral(" for the accounting data folder cannot be read (")
            + plainReason(setting.error) + QLatin1Char(')');
    case FolderProblem::Relative:
        return QStringLiteral(" names a folder for the accounting data that is not a full path "
                              "(one that starts with /)");
    case FolderProblem::NulInName:
        return QStringLiteral(" names a folder for the accounting data whose name holds a NUL "
                              "byte (shown as \\0), which no folder's name can hold");
    case FolderProblem::Missing:
        return QStringLiteral(" names a folder for the accounting data that does not exist");
    case FolderProblem::NotAFolder:
        return QStringLiteral(" names a folder for the accounting data, but that is a file, not "
                              "a folder");
    case FolderProblem::KernelFolder:
        return QStringLiteral(" names a folder that is one of the system's own, like those in "
                              "/proc, /sys and /dev, where the system shows its processes and "
                              "devices; the accounting data cannot be kept there");
    case FolderProblem::Unreadable:
        return QStringLiteral(" names a folder for the accounting data that cannot be opened (")
            + plainReason(setting.error) + QLatin1Char(')');
    }
    return {};
}

// Where the setting and its folder are, on lines of their own.
QString whereItIs(const DataFolderSetting& setting)
{
    return setting.folder.isEmpty() ? QStringLiteral("Setting: %1")
                                    : QStringLiteral("Folder: %2\nSetting: %1");
}

} // namespace

LauncherText dataFolderProblemText(
    const QString& program, const DataFolderSetting& setting, const QString& userFile)
{
    const QString command = QString::fromLatin1(reconfigureCommand);
    if (*setting.problem == FolderProblem::NotSet)
        return compose(QStringLiteral("No folder is set for the accounting data, so %1 was not "
                                      "started.\n\n"
                                      "Choose the folder that holds data.mdb and Datapay.mdb, and "
                                      "%1 starts there. Your choice is kept as your own setting, "
                                      "in:\n\n%2\n\n"
                                      "Whoever looks after this computer can set it for every "
                                      "user with:\n\n%3"),
            { program, native(userFile), command });
    QString pattern = setting.owner == SettingOwner::User ? QStringLiteral("Your own setting")
                                                          : QStringLiteral("The setting for every "
                                                                           "user of this computer");
    pattern += whatIsWrong(setting) + QStringLiteral(", so %3 was not started.");
    if (setting.problem == FolderProblem::Missing)
        pattern += QStringLiteral(" If it is on a drive or network share, that may not be "
                                  "connected.");
    pattern += QStringLiteral("\n\n") + whereItIs(setting) + QStringLiteral("\n\n");
    if (setting.owner == SettingOwner::User)
        return compose(pattern
                + QStringLiteral("Your own setting comes before the one set for every user. "
                                 "Choose the folder again, or edit your setting's file or remove "
                                 "it."),
            { native(setting.file), native(setting.folder), program });
    return compose(pattern
            + QStringLiteral("Whoever looks after this computer can set it again with:\n\n%4"
                             "\n\nOr choose a folder for yourself; your choice is kept as your "
                             "own setting, in:\n\n%5"),
        { native(setting.file), native(setting.folder), program, command, native(userFile) });
}

LauncherText noDataFilesText(const QString& folder)
{
    return compose(QStringLiteral("The folder you chose holds neither data.mdb nor "
                                  "Datapay.mdb:\n\n%1\n\n"
                                  "Use it as the accounting data folder anyway?"),
        { native(folder) });
}

LauncherText nameNotKeptText(const QString& folder)
{
    return compose(QStringLiteral("The name of the folder you chose begins or ends with a "
                                  "blank, or holds a line break, which the setting cannot keep:"
                                  "\n\n%1\n\nRename the folder, or choose another."),
        { native(folder) });
}

LauncherText settingNotWrittenText(const QString& userFile, int err)
{
    return compose(QStringLiteral("The folder you chose could not be kept as your setting (")
            + plainReason(err)
            + QStringLiteral("), so nothing was started. The setting's file is:\n\n%1\n\n"
                             "Check that you may write to its folder, then choose again."),
        { native(userFile) });
}

LauncherText notStartedText(const QString& program, const QString& folder, int err)
{
    return compose(QStringLiteral("%1 could not be started in the accounting data folder (")
            + plainReason(err)
            + QStringLiteral(").\n\nFolder: %2\n\nIf the folder is on a drive or network "
                             "share, check that it is connected. If this keeps happening, "
                             "installing the kestrune-morvane package again may help."),
        { program, native(folder) });
}

} // namespace km
