#include "platform/program.h"

#include "platform/accessibility.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <QWidget>

#include <fontconfig/fontconfig.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace km {

namespace {

std::atomic<int> driveWorkLeft { 0 };

} // namespace

bool displayAvailable()
{
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
        || !qEnvironmentVariableIsEmpty("DISPLAY")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

namespace {

bool acceptsConnection(const QByteArray& socketPath)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (socketPath.isEmpty() || std::size_t(socketPath.size()) >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, socketPath.constData(), std::size_t(socketPath.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok
        = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// The program's icon is looked up in the desktop's icon theme once the first window has been
// drawn: reading the theme's folders takes several milliseconds, which the window would otherwise
// wait for before it appears. A window that is not drawn soon, started minimised, gets the icon a
// moment later all the same.
class IconOnceDrawn final : public QObject {
public:
    explicit IconOnceDrawn(QString name)
        : name_(std::move(name))
    {
        qApp->installEventFilter(this);
        QTimer::singleShot(std::chrono::milliseconds(500), this, &IconOnceDrawn::setIcon);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The drawing is put on the screen after the paint, in the same pass of the event loop.
        if (event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget*>(watched)->isWindow())
            QTimer::singleShot(0, this, &IconOnceDrawn::setIcon);
        return false;
    }

private:
    void setIcon()
    {
        if (set_)
            return;
        set_ = true;
        qApp->removeEventFilter(this);
        QApplication::setWindowIcon(QIcon::fromTheme(name_));
    }

    QString name_;
    bool set_ = false;
};

// Whether starting the application connects to a display server: not where Qt was told to use a
// platform that draws into memory only.
bool connectsToDisplay()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    const qsizetype options = platform.indexOf(':');
    const QByteArray name = options < 0 ? platform : platform.first(options);
    return name != "offscreen" && name != "minimal";
}

} // namespace

bool displayReachable()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return true;
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    if (!wayland.isEmpty()) {
        const QByteArray socket
            = wayland.startsWith('/') ? wayland : qgetenv("XDG_RUNTIME_DIR") + '/' + wayland;
        if (acceptsConnection(socket))
            return true;
    }
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty())
        return false;
    // ":N" and "unix:N" (with an optional ".screen") are local; anything else is over the network.
    QByteArray local = display.startsWith("unix:") ? display.mid(4) : display;
    if (!local.startsWith(':'))
        return true;
    local = local.mid(1);
    const qsizetype dot = local.indexOf('.');
    if (dot >= 0)
        local.truncate(dot);
    return acceptsConnection("/tmp/.X11-unix/X" + local);
}

int runProgram(int /*argc*/, char** argv, const QString& title, const QString& desktopId,
    const std::function<std::unique_ptr<QWidget>()>& createStartWindow)
{
    if (!displayAvailable() || !displayReachable()) {
        std::fprintf(stderr, "%s: no display found; start it from a desktop session\n",
            qUtf8Printable(title));
        return 1;
    }
    // A file-size limit then makes a write fail with EFBIG, which the copy reports, instead of
    // ending the program in the middle of a copy.
    std::signal(SIGXFSZ, SIG_IGN);

    // Only the program's own path is handed on: the program's own options were read before,
    // and none reaches Qt.
    int qtArgc = 1;
    char* qtArgv[] = { argv[0], nullptr };
    // The font configuration (its files parsed, the font caches read) is loaded on a thread of
    // its own while the display is connected: on a desktop the two take about as long, and the
    // first text the window sets out would otherwise wait for it. It is the one configuration of
    // the process, which the font list is then read from at once. Where no display is connected
    // the thread would only compete with setting up the platform (2 to 3 ms slower to the first
    // paint offscreen), and where no thread can be started, the first text loads it, as it
    // would without this.
    std::thread fontConfiguration;
    try {
        if (connectsToDisplay())
            fontConfiguration = std::thread([] { FcInit(); });
    } catch (const std::system_error&) {
    }
    installAccessibility();
    QApplication application(qtArgc, qtArgv);
    if (fontConfiguration.joinable())
        fontConfiguration.join();
    QApplication::setApplicationName(title);
    // No display name is set: the desktop would add it to every window caption, and the
    // captions are shown exactly as the windows give them.
    QGuiApplication::setDesktopFileName(desktopId);
    IconOnceDrawn icon(title);

    std::unique_ptr<QWidget> startWindow = createStartWindow();
    startWindow->show();
    const int code = QApplication::exec();
    // A run left to end on its own may still be waiting on a drive that stopped answering: the
    // program ends without waiting for it, and it replaces nothing.
    if (driveWorkLeft.load() > 0) {
        std::fflush(nullptr);
        ::_exit(code);
    }
    return code;
}

void beginDriveWork()
{
    ++driveWorkLeft;
}

void endDriveWork()
{
    --driveWorkLeft;
}

bool driveWorkLeftRunning()
{
    return driveWorkLeft.load() > 0;
}

void endProgram()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows)
        window->hide();
    QCoreApplication::exit(0);
}

} // namespace km
