// Start-up benchmark: how long the backup program takes from being started to its first window
// painted, against a bare Qt Widgets window (a label and a button) started and painted the same
// way. Each tells the time its window was painted, so ending the process is not counted. Both are
// this same binary started again, so loading the libraries costs both alike; the difference is
// what the program does before its window shows (the working folder's repair, the elements and
// their fonts). Two more windows show what the program's window costs at the least: the texts
// it shows at start, each in its own font, as labels and buttons in a bare window, and the same
// with the path field as a line edit. All take turns run by run, in a working folder holding a
// small pair.
//   startup_bench [--runs N] [--disk FOLDER]
// Under Xvfb or a desktop (DISPLAY set) the windows are real; otherwise offscreen.
#include "bench/bench_support.h"
#include "core/variant_profile.h"
#include "platform/fonts.h"
#include "ui/start.h"
#include "ui/window_layout.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Once the first top-level window has been painted (the paint, then the flush to the screen,
// which follow in the same pass of the event loop), the process writes the time to the pipe it
// was handed and ends at once: the time it takes to end is no part of starting.
void reportAndEnd()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const qint64 nanoseconds = qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    const int fd = qEnvironmentVariableIntValue("KM_BENCH_END_AT_FIRST_PAINT");
    const bool written = ::write(fd, &nanoseconds, sizeof nanoseconds) == sizeof nanoseconds;
    ::_exit(written ? 0 : 1);
}

class FirstPaint final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Posted ahead of anything else waiting, so it is run first once the paint and the flush
        // are done, before whatever the program itself set going at the paint.
        if (event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget*>(watched)->isWindow())
            QCoreApplication::postEvent(this, new QEvent(QEvent::User), Qt::HighEventPriority);
        return false;
    }

    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::User)
            reportAndEnd();
        return QObject::event(event);
    }
};

void endAtFirstPaint()
{
    if (qEnvironmentVariableIsSet("KM_BENCH_END_AT_FIRST_PAINT"))
        qApp->installEventFilter(new FirstPaint);
}
Q_COREAPP_STARTUP_FUNCTION(endAtFirstPaint)

// What a window needs at the least to show what the program's window shows at start.
enum class Reference {
    Bare, // a label and a button in the desktop's font
    InTheFonts, // the texts shown at start, as labels and buttons, each in its own font
    WithPathField, // the same with the path field, a line edit, in place of its label
};

int referenceWindow(int argc, char** argv, Reference kind)
{
    QApplication app(argc, argv);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    if (kind == Reference::Bare) {
        layout->addWidget(new QLabel(QStringLiteral("A bare window")));
        layout->addWidget(new QPushButton(QStringLiteral("Quit")));
    } else {
        const km::VariantProfile& profile = km::backupProfile();
        const km::MainWindowLayout& shown = km::mainWindowLayout(profile.variant);
        const auto add = [layout](QWidget* element, const km::ElementLayout& place) {
            element->setFont(km::fontFor(*place.font));
            layout->addWidget(element);
        };
        add(new QLabel(km::toQString(profile.titleText)), shown.text5);
        add(new QLabel(km::toQString(profile.noticeText)), shown.text4);
        if (kind == Reference::WithPathField)
            add(new QLineEdit(km::toQString(profile.openingPrompt)), shown.directory);
        else
            add(new QLabel(km::toQString(profile.openingPrompt)), shown.directory);
        add(new QPushButton(QStringLiteral("&Select")), shown.change);
        add(new QPushButton(QStringLiteral("&Quit")), shown.command1);
    }
    window.show();
    return QApplication::exec();
}

qint64 monotonicNow()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Milliseconds from starting the process to its first window painted.
double runOnce(const char* self, const char* mode, const QString& folder)
{
    int report[2];
    if (::pipe(report) != 0) {
        std::perror("startup_bench: pipe");
        std::exit(1);
    }
    qputenv("KM_BENCH_END_AT_FIRST_PAINT", QByteArray::number(report[1]));
    const qint64 started = monotonicNow();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        if (::chdir(QFile::encodeName(folder).constData()) != 0)
            ::_exit(126);
        ::execl(self, self, mode, nullptr);
        ::_exit(127);
    }
    ::close(report[1]);
    qint64 painted = 0;
    const bool reported = ::read(report[0], &painted, sizeof painted) == sizeof painted;
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "startup_bench: %s did not start\n", mode);
        std::exit(1);
    }
    return double(painted - started) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    struct Window {
        const char* flag;
        const char* name;
        std::vector<double> times;
    };
    std::vector<Window> windows = {
        { "--bare", "bare Qt Widgets window", {} },
        { "--in-the-fonts", "the same with the texts and fonts shown at start", {} },
        { "--with-path-field", "the same with the path field as a line edit", {} },
        { "--program", "backup program's window", {} },
    };
    if (argc == 2) {
        const std::string flag = argv[1];
        if (flag == "--program") {
            char* programArgv[] = { argv[0], nullptr };
            return km::startProgram(1, programArgv, km::backupProfile());
        }
        for (std::size_t kind = 0; kind + 1 < windows.size(); ++kind) {
            if (flag == windows[kind].flag)
                return referenceWindow(argc, argv, Reference(kind));
        }
    }
    const km::bench::Options options
        = km::bench::parseOptions(argc, argv, { 0, 21, QDir::currentPath(), QString() }, "--to");
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir working(options.disk + QStringLiteral("/startup-bench-XXXXXX"));
    QTemporaryDir config(options.disk + QStringLiteral("/startup-bench-config-XXXXXX"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    km::bench::writePair(working.path(), qint64(1) << 20);

    // Started again from its own file, whatever folder it is started in.
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 1;
    // The first of each only warms the cache.
    for (const Window& window : windows)
        runOnce(self, window.flag, working.path());
    for (int run = 0; run < options.runs; ++run) {
        for (Window& window : windows)
            window.times.push_back(runOnce(self, window.flag, working.path()));
    }
    std::printf("\nstart to first window painted (%s), median of %d alternating warm runs\n",
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ? "X display" : "offscreen", options.runs);
    const double bareMs = km::bench::median(windows.front().times);
    for (const Window& window : windows) {
        const double ms = km::bench::median(window.times);
        std::printf("%-50s %7.1f ms  (%.2f x the bare window)\n", window.name, ms, ms / bareMs);
    }
    return 0;
}
