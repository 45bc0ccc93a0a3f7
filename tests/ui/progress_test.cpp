// Long copies: the progress window, Cancel, and a window that goes on answering. A gate holds the
// copy at a chosen point so a run is as long as a test needs, with no sleeping.
#include "core/variant_profile.h"
#include "platform/drive_list.h"
#include "platform/folder_list.h"
#include "platform/program.h"
#include "tests/support/window.h"
#include "ui/form1.h"
#include "ui/pok.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLabel>
#include <QMutex>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWaitCondition>

using namespace km;

namespace {

// Holds the copy when it reaches the given file until the test opens the gate.
class Gate {
public:
    explicit Gate(int file)
        : file_(file)
    {
    }
    void pass(const CopyProgress& progress)
    {
        if (progress.fileIndex != file_)
            return;
        QMutexLocker lock(&mutex_);
        reached_ = true;
        // Never hold a copy for good, whatever the test does.
        while (!open_ && opened_.wait(&mutex_, QDeadlineTimer(10000))) { }
        open_ = true;
    }
    void open()
    {
        QMutexLocker lock(&mutex_);
        open_ = true;
        opened_.wakeAll();
    }
    bool reached()
    {
        QMutexLocker lock(&mutex_);
        return reached_;
    }

private:
    int file_;
    QMutex mutex_;
    QWaitCondition opened_;
    bool open_ = false;
    bool reached_ = false;
};

// A drive that stops answering: from the first flush of a copy on, every call of the run waits
// until the test lets the drive answer again.
class StuckDrive final : public SystemCalls {
public:
    void release()
    {
        QMutexLocker lock(&mutex_);
        released_ = true;
        answered_.wakeAll();
    }
    bool stuck()
    {
        QMutexLocker lock(&mutex_);
        return stuck_;
    }

protected:
    int before(const Site& site) override
    {
        const Call call = site.call;
        QMutexLocker lock(&mutex_);
        if (call == Call::Sync)
            stuck_ = true;
        while (stuck_ && !released_ && answered_.wait(&mutex_, QDeadlineTimer(30000))) { }
        return 0;
    }

private:
    QMutex mutex_;
    QWaitCondition answered_;
    bool stuck_ = false;
    bool released_ = false;
};

// Counts the times a progress window is shown.
class ShowCounter final : public QObject {
public:
    ShowCounter() { qApp->installEventFilter(this); }
    ~ShowCounter() override { qApp->removeEventFilter(this); }
    int shown = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show
            && watched->objectName() == QLatin1StringView("progressWindow"))
            ++shown;
        return false;
    }
};

QWidget* progressWindow()
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->objectName() == QLatin1StringView("progressWindow") && window->isVisible())
            return window;
    }
    return nullptr;
}

// Runs action once condition holds, checking from the event loop that the run is waiting in.
void when(std::function<bool()> condition, std::function<void()> action)
{
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, qApp, [timer, condition, action] {
        if (!condition())
            return;
        timer->stop();
        timer->deleteLater();
        action();
    });
    timer->start();
}

} // namespace

class ProgressTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        dir_ = std::make_unique<test::TestDir>();
        working_ = dir_->createDir(QStringLiteral("A/accounts"));
        stick_ = dir_->createDir(QStringLiteral("B"));
        dir_->createFile(working_ + QStringLiteral("/data.mdb"), QByteArray(20 << 20, 'd'));
        dir_->createFile(working_ + QStringLiteral("/Datapay.mdb"), QByteArray(5 << 20, 'p'));
        dir_->createFile(stick_ + QStringLiteral("/data.mdb"), "last week");
        dir_->createFile(stick_ + QStringLiteral("/Datapay.mdb"), "last week's pay");
        state_ = std::make_shared<test::FolderVolumes::State>();
        state_->volumes = { { dir_->path(QStringLiteral("A")), {} }, { stick_, {} } };
        QDir::setCurrent(working_);
        window_ = std::make_unique<Form1>(
            backupProfile(), std::make_unique<test::FolderVolumes>(state_));
        window_->show();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        QTest::mouseClick(
            window_->findChild<QPushButton*>(QStringLiteral("Change")), Qt::LeftButton);
        QVERIFY(
            test::chooseDrive(*window_->findChild<DriveList*>(QStringLiteral("Drive1")), stick_));
    }

    void cleanup()
    {
        window_.reset();
        dir_.reset();
    }

    void longRunShowsProgressThenCompletes()
    {
        Gate gate(0);
        window_->setCopyHooks({ [&gate](const CopyProgress& p) { gate.pass(p); }, nullptr });
        ShowCounter counter;
        QString file;
        QString bytes;
        bool mainWindowTookInput = true;
        // Once the window shows the first step of the copy.
        when(
            [] {
                return progressWindow()
                    && progressWindow()
                           ->findChild<QLabel*>(QStringLiteral("bytesLabel"))
                           ->text()
                           .contains(QStringLiteral(" of 25.0 MB"));
            },
            [&] {
                file = progressWindow()->findChild<QLabel*>(QStringLiteral("fileLabel"))->text();
                bytes = progressWindow()->findChild<QLabel*>(QStringLiteral("bytesLabel"))->text();
                // Select is not pressed while the run is on, neither by the mouse nor as a screen
                // reader presses it; nor are Commence and Quit.
                auto* notice = window_->findChild<QWidget*>(QStringLiteral("Text9"));
                QTest::mouseClick(
                    window_->findChild<QPushButton*>(QStringLiteral("Change")), Qt::LeftButton);
                for (const char* name : { "Change", "Command2", "Command1" }) {
                    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(
                        window_->findChild<QPushButton*>(QString::fromLatin1(name)));
                    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
                }
                QTest::qWait(50);
                mainWindowTookInput = notice->isVisible() || !window_->isVisible();
                gate.open();
            });
        commence();
        QCOMPARE(counter.shown, 1);
        QVERIFY2(file.contains(QStringLiteral("\u201Cdata.mdb\u201D")), qPrintable(file));
        QVERIFY2(bytes.contains(QStringLiteral("of 25.0 MB copied")), qPrintable(bytes));
        QVERIFY(!mainWindowTookInput);
        QVERIFY(!progressWindow());
        QVERIFY(window_->completionWindow() && window_->completionWindow()->isVisible());
        QCOMPARE(test::readFile(stick_ + QStringLiteral("/data.mdb")).size(), qsizetype(20 << 20));
    }

    void fastRunShowsNoProgress()
    {
        dir_->createFile(working_ + QStringLiteral("/data.mdb"), "small");
        dir_->createFile(working_ + QStringLiteral("/Datapay.mdb"), "small too");
        // However slow the machine, the run ends before its window would appear.
        CopyHooks hooks;
        hooks.revealDelayMs = 600000;
        window_->setCopyHooks(hooks);
        ShowCounter counter;
        commence();
        QCOMPARE(counter.shown, 0);
        QVERIFY(window_->completionWindow());
    }

    void cancelKeepsTheOldPair_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel button") << "button";
        QTest::newRow("Alt+C") << "alt-c";
        QTest::newRow("Escape") << "escape";
        QTest::newRow("closing the window") << "close";
    }

    void cancelKeepsTheOldPair()
    {
        QFETCH(QString, how);
        Gate gate(1);
        window_->setCopyHooks({ [&gate](const CopyProgress& p) { gate.pass(p); }, nullptr });
        test::MessageWatcher watcher;
        // Keys go to the active window, so wait until the progress window is that.
        when([] { return progressWindow() && QApplication::activeWindow() == progressWindow(); },
            [&, how] {
                QPointer<QWidget> progress = progressWindow();
                if (how == QLatin1StringView("button"))
                    progress->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
                else if (how == QLatin1StringView("alt-c"))
                    QTest::keyClick(progress->windowHandle(), Qt::Key_C, Qt::AltModifier);
                else if (how == QLatin1StringView("escape"))
                    QTest::keyClick(progress->windowHandle(), Qt::Key_Escape);
                else
                    progress->close();
                // The shortcut presses the button after a short flash; then let the copy go on.
                when(
                    [progress] {
                        return !progress
                            || !progress->findChild<QPushButton*>(QStringLiteral("cancelButton"))
                                    ->isEnabled();
                    },
                    [&gate] { gate.open(); });
            });
        commence();
        QVERIFY(!progressWindow());
        QVERIFY(!window_->completionWindow());
        QCOMPARE(watcher.texts, QStringList());
        // No message, but a screen reader hears what happened.
        QCOMPARE(window_->findChild<QLabel*>(QStringLiteral("announcer"))->text(),
            QStringLiteral("Cancelled. Nothing was replaced."));
        QCOMPARE(test::readFile(stick_ + QStringLiteral("/data.mdb")), QByteArray("last week"));
        QCOMPARE(
            test::readFile(stick_ + QStringLiteral("/Datapay.mdb")), QByteArray("last week's pay"));
        QCOMPARE(test::namesIn(stick_),
            (QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
    }

    // A drive that stops answering mid-run: Cancel, or closing the window, ends the run within
    // the limit all the same, and the pair stays whole. The stuck call is left to return on its
    // own; when it does, the run replaces nothing.
    void aStuckRunIsLeft_data()
    {
        QTest::addColumn<bool>("closeWindow");
        QTest::newRow("Cancel pressed") << false;
        QTest::newRow("the window closed") << true;
    }

    void aStuckRunIsLeft()
    {
        QFETCH(bool, closeWindow);
        StuckDrive drive;
        CopyHooks hooks;
        hooks.calls = &drive;
        hooks.revealDelayMs = 0;
        hooks.stopLimitMs = 300;
        window_->setCopyHooks(hooks);
        test::MessageWatcher watcher;
        when([&drive] { return progressWindow() && drive.stuck(); },
            [this, closeWindow] {
                if (closeWindow)
                    window_->close();
                else
                    progressWindow()
                        ->findChild<QPushButton*>(QStringLiteral("cancelButton"))
                        ->click();
            });
        QElapsedTimer clock;
        clock.start();
        if (closeWindow) {
            // The program ends: the loop it runs in returns.
            QTimer::singleShot(0, this, [this] {
                QTest::mouseClick(
                    window_->findChild<QPushButton*>(QStringLiteral("Command2")), Qt::LeftButton);
            });
            QTimer guard;
            guard.setSingleShot(true);
            connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
            guard.start(20000);
            QCOMPARE(QCoreApplication::exec(), 0);
            QVERIFY(!window_->isVisible());
        } else {
            commence();
            QCOMPARE(watcher.texts.size(), 1);
            QVERIFY2(watcher.texts.first().contains(QStringLiteral("Nothing was replaced"))
                    && watcher.texts.first().contains(
                        QStringLiteral("before the run is still there")),
                qPrintable(watcher.texts.first()));
            QVERIFY(window_->isEnabled());
        }
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(test::readFile(stick_ + QStringLiteral("/data.mdb")), QByteArray("last week"));

        // The drive answers again: the run that was left ends, replacing nothing, and takes its
        // temporary copy and its lock away with it.
        drive.release();
        QTRY_COMPARE_WITH_TIMEOUT(test::namesIn(stick_),
            (QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }), 20000);
        QCOMPARE(test::readFile(stick_ + QStringLiteral("/data.mdb")), QByteArray("last week"));
        QCOMPARE(
            test::readFile(stick_ + QStringLiteral("/Datapay.mdb")), QByteArray("last week's pay"));
        // The left run still calls through the stuck drive until its worker has returned.
        QTRY_VERIFY_WITH_TIMEOUT(!driveWorkLeftRunning(), 20000);
    }

    void failureDuringLongRunIsReported()
    {
        const QString folder = dir_->createDir(QStringLiteral("B/backups"));
        auto* list = window_->findChild<FolderList*>(QStringLiteral("Dir1"));
        QVERIFY(list->setPath(folder).ok());
        Gate gate(1);
        window_->setCopyHooks({ [&gate](const CopyProgress& p) { gate.pass(p); }, nullptr });
        test::MessageWatcher watcher;
        when([] { return progressWindow() != nullptr; },
            [&] {
                // The folder disappears under the copy, as when a stick's folder is deleted.
                QDir(folder).removeRecursively();
                gate.open();
            });
        commence();
        QCOMPARE(watcher.texts.size(), 1);
        QVERIFY2(watcher.texts.first().contains(QStringLiteral("Could not write")),
            qPrintable(watcher.texts.first()));
        QVERIFY(!window_->completionWindow());
        QVERIFY(!progressWindow());
    }

private:
    void commence()
    {
        QTest::mouseClick(
            window_->findChild<QPushButton*>(QStringLiteral("Command2")), Qt::LeftButton);
        QVERIFY(test::waitUntilIdle(*window_));
    }

    std::unique_ptr<test::TestDir> dir_;
    QString working_;
    QString stick_;
    std::shared_ptr<test::FolderVolumes::State> state_;
    std::unique_ptr<Form1> window_;
};

QTEST_MAIN(ProgressTest)
#include "progress_test.moc"
