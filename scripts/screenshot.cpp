// Renders the real windows to PNG files for the README:
//   screenshot OUTPUT_FOLDER
// writes kestrune.png and morvane.png (the main windows as they first appear) and
// kestrune-selected.png and morvane-selected.png (after Select), and progress.png. Run it in a
// folder that holds the sample data files.
#include "core/variant_profile.h"
#include "engine/run/run.h"
#include "ui/form1.h"
#include "ui/progress_window.h"

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTest>

#include <cstdio>

namespace {

bool save(QWidget& window, const QString& path)
{
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "screenshot: cannot write %s\n", qUtf8Printable(path));
        return false;
    }
    std::printf("%s\n", qUtf8Printable(QDir::toNativeSeparators(path)));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: screenshot OUTPUT_FOLDER\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    bool ok = true;
    for (const km::VariantProfile* profile : { &km::backupProfile(), &km::restoreProfile() }) {
        km::Form1 window(*profile);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            return 1;
        const QString name = km::toQString(profile->programTitle);
        ok = save(window, out.filePath(name + QStringLiteral(".png"))) && ok;
        window.findChild<QPushButton*>(QStringLiteral("Change"))->click();
        ok = save(window, out.filePath(name + QStringLiteral("-selected.png"))) && ok;
    }
    // The progress window of a long backup, part way through.
    km::ProgressWindow progress(nullptr);
    km::CopyProgress sample;
    sample.fileIndex = 0;
    sample.fileName = QStringLiteral("data.mdb");
    sample.pairDone = qint64(412) << 20;
    sample.pairTotal = qint64(1536) << 20;
    sample.workDone = sample.pairDone;
    sample.workTotal = 2 * sample.pairTotal;
    progress.update(sample, 19000);
    progress.show();
    if (!QTest::qWaitForWindowExposed(&progress))
        return 1;
    ok = save(progress, out.filePath(QStringLiteral("progress.png"))) && ok;
    return ok ? 0 : 1;
}
