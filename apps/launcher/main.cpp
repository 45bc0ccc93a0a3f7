// The launcher the desktop entries run: kestrune-morvane-launch kestrune|morvane. It enters the
// data folder that was set at install time (or the user's own) and starts the program there; with
// no folder it can use it says why and offers to choose one. With options after the program's
// name (kestrune-morvane-launch kestrune --to FOLDER, as the package's timer runs it) it hands
// them on and opens no window: with no folder it can use it says why and ends with the status
// of a run that was refused.
#include "core/path_text.h"
#include "platform/data_folder_setting.h"
#include "platform/drive_probe.h"
#include "ui/launcher.h"

#include <QApplication>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    const QString program = argc >= 2 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (program != QLatin1StringView("kestrune") && program != QLatin1StringView("morvane")) {
        std::fprintf(stderr, "usage: %s kestrune|morvane [OPTION...]\n", argv[0]);
        return 2;
    }
    const bool headless = argc > 2;
    // A test may name another system setting, as it may another place for the programs.
    QString systemFile = QString::fromLocal8Bit(qgetenv("KM_SYSTEM_SETTING"));
    if (systemFile.isEmpty())
        systemFile = QString::fromLatin1(km::systemDataFolderFile);
    QByteArray directory = qgetenv("KM_PROGRAM_DIR");
    if (directory.isEmpty())
        directory = KM_PROGRAM_DIR;

    // Windows only when there is something to say, so that a start with a folder set needs no
    // display until the program itself opens its window.
    int qtArgc = 1;
    std::optional<QApplication> application;
    const auto needWindows = [&] {
        if (!application)
            application.emplace(qtArgc, argv);
    };
    const auto start = [&](const QString& folder) -> km::SysResult<void> {
        // Entering a folder on a share whose server is gone can block; it is given the time a
        // drive is given to answer.
        const QByteArray path = km::pathBytes(folder);
        const km::SysResult<void> entered
            = km::probeWithin<km::SysResult<void>>(path, [path]() -> km::SysResult<void> {
                  if (::chdir(path.constData()) != 0)
                      return km::SysError { errno };
                  return {};
              }).value_or(km::SysError { ETIMEDOUT });
        if (!entered)
            return entered;
        QByteArray name = program.toLatin1();
        const QByteArray file = directory + '/' + name;
        std::vector<char*> arguments { name.data() };
        arguments.insert(arguments.end(), argv + 2, argv + argc);
        arguments.push_back(nullptr);
        ::execv(file.constData(), arguments.data());
        return km::SysError { errno };
    };
    if (headless) {
        const km::DataFolderSetting setting
            = km::chosenDataFolderSetting(km::userDataFolderFile(), systemFile);
        if (setting.problem) {
            std::fprintf(stderr, "%s\n",
                qUtf8Printable(
                    km::dataFolderProblemText(program, setting, km::userDataFolderFile()).plain));
            return 1;
        }
        const int err = start(setting.folder).error();
        std::fprintf(
            stderr, "%s\n", qUtf8Printable(km::notStartedText(program, setting.folder, err).plain));
        return 1;
    }
    return km::launch(program, { km::userDataFolderFile(), systemFile }, needWindows, start);
}
