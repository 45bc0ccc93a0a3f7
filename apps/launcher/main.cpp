// The launcher the desktop entries run: kestrune-morvane-launch kestrune|morvane. It enters the
// data folder that was set at install time (or the user's own) and starts the program there; with
// no folder set it starts nothing and says how to set one.
#include "core/path_text.h"
#include "platform/data_folder_setting.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

int explain(int argc, char** argv, const QString& program, const QString& text)
{
    std::fprintf(stderr, "%s\n", qUtf8Printable(text));
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    Q_UNUSED(argc);
    QMessageBox box(QMessageBox::Warning, program, text, QMessageBox::Ok);
    box.exec();
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const QString program = argc == 2 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (program != QLatin1StringView("kestrune") && program != QLatin1StringView("morvane")) {
        std::fprintf(stderr, "usage: %s kestrune|morvane\n", argv[0]);
        return 2;
    }
    // A test may name another system setting, as it may another place for the programs.
    QString systemFile = QString::fromLocal8Bit(qgetenv("KM_SYSTEM_SETTING"));
    if (systemFile.isEmpty())
        systemFile = QString::fromLatin1(km::systemDataFolderFile);
    const std::optional<QString> folder
        = km::configuredDataFolder(km::userDataFolderFile(), systemFile);
    if (!folder)
        return explain(argc, argv, program,
            QStringLiteral("No folder is set for the accounting data, so %1 was not started.\n\n"
                           "Ask whoever looks after this computer to set it with \"sudo "
                           "dpkg-reconfigure kestrune-morvane\", or write the folder's full path "
                           "into %2.")
                .arg(program, km::userDataFolderFile()));
    if (::chdir(km::pathBytes(*folder).constData()) != 0)
        return explain(argc, argv, program,
            QStringLiteral("The folder set for the accounting data, %1, cannot be opened: %2.\n\n"
                           "Ask whoever looks after this computer to set it again with \"sudo "
                           "dpkg-reconfigure kestrune-morvane\".")
                .arg(*folder, QString::fromLocal8Bit(std::strerror(errno))));
    // The programs are installed beside each other; a test may name another place for them.
    QByteArray directory = qgetenv("KM_PROGRAM_DIR");
    if (directory.isEmpty())
        directory = KM_PROGRAM_DIR;
    QByteArray name = program.toLatin1();
    const QByteArray path = directory + '/' + name;
    char* const arguments[] = { name.data(), nullptr };
    ::execv(path.constData(), arguments);
    return explain(argc, argv, program,
        QStringLiteral("%1 could not be started: %2.")
            .arg(program, QString::fromLocal8Bit(std::strerror(errno))));
}
