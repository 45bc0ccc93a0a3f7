#include "platform/program.h"

#include "platform/accessibility.h"

#include <QApplication>
#include <QIcon>
#include <QWidget>

#include <csignal>
#include <cstdio>

namespace km {

bool displayAvailable()
{
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
        || !qEnvironmentVariableIsEmpty("DISPLAY")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

int runProgram(char* programPath, const QString& title, const QString& desktopId,
    const std::function<std::unique_ptr<QWidget>()>& createStartWindow)
{
    if (!displayAvailable()) {
        std::fprintf(stderr, "%s: no display found; start it from a desktop session\n",
            qUtf8Printable(title));
        return 1;
    }
    // A file-size limit then makes a write fail with EFBIG, which the copy reports, instead of
    // ending the program in the middle of a copy.
    std::signal(SIGXFSZ, SIG_IGN);

    // Only the program's own path is handed on, so no option on the command line changes what
    // the program does.
    int argc = 1;
    char* argv[] = { programPath, nullptr };
    installAccessibility();
    QApplication application(argc, argv);
    QApplication::setApplicationName(title);
    // No display name is set: the desktop would add it to every window caption, and the
    // captions are shown exactly as the windows give them.
    QGuiApplication::setDesktopFileName(desktopId);
    QApplication::setWindowIcon(QIcon::fromTheme(title));

    std::unique_ptr<QWidget> startWindow = createStartWindow();
    startWindow->show();
    return QApplication::exec();
}

void endProgram()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows)
        window->hide();
    QCoreApplication::exit(0);
}

} // namespace km
