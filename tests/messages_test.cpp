// What the user reads about a failed run: each kind of failure names what it must (the file, the
// folder, the reason) and says what to do next; missing files keep the profile's exact message.
#include "core/copy_failure.h"

#include <QTest>

#include <cerrno>

using namespace km;

// Feeds hand-built CopyFailure values to failureMessage and checks the text that comes back. Each
// row of messages_data() gives a failure and the fragments its text must hold; messages() fills in
// the folders, sizes and reason before it asks for the text. Fragments leave the wording around
// them free, except for missing files, where the whole text must match. A cancelled run has a test
// of its own, since fragments cannot show that a text is empty.
class MessagesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void messages_data()
    {
        // Values streamed into a row must follow this order and these types, and messages()
        // fetches them by these names. Variant 0 is taken as a backup, anything else as a restore;
        // kind and side travel as int and are cast back to their enums.
        QTest::addColumn<int>("variant");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("side");
        QTest::addColumn<int>("err");
        QTest::addColumn<QStringList>("says");

        const int source = int(CopySide::Source);
        const int destination = int(CopySide::Destination);
        // The fragments hold curly quotes, so their bytes must be read as UTF-8 to match the
        // message.
        auto says = [](std::initializer_list<const char*> parts) {
            QStringList out;
            for (const char* part : parts)
                out << QString::fromUtf8(part);
            return out;
        };
        // The double blanks count here: messages() compares the first fragment of a missing-files
        // row with the whole text.
        QTest::newRow("backup, missing files")
            << 0 << int(CopyFailureKind::MissingSource) << source << ENOENT
            << says({ "The Data files could not be found.  You may have major data loss.  Check "
                      "the location of the files" });
        QTest::newRow("restore, missing files")
            << 1 << int(CopyFailureKind::MissingSource) << source << ENOENT
            << says(
                   { "The data files could not be found.  Check the location of your data files" });
        QTest::newRow("full drive")
            << 0 << int(CopyFailureKind::System) << destination << ENOSPC
            << says({ "\u201Cdata.mdb\u201D", "\u201C/media/stick/\u201D", "the drive is full",
                   "previous backup in that folder is unchanged", "Free some space" });
        QTest::newRow("stick pulled out")
            << 0 << int(CopyFailureKind::System) << destination << ENODEV
            << says({ "not there any more", "previous backup in that folder is unchanged",
                   "plug it in again", "press Commence again" });
        // A restore writes into the working folder, so that is the folder to be named, not the
        // stick.
        QTest::newRow("restore into a read-only folder")
            << 1 << int(CopyFailureKind::System) << destination << EROFS
            << says({ "\u201C/home/anna/accounts\u201D", "write-protected",
                   "data files in that folder are unchanged" });
        QTest::newRow("unreadable source")
            << 0 << int(CopyFailureKind::System) << source << EACCES
            << says({ "Could not read \u201Cdata.mdb\u201D in \u201C/home/anna/accounts\u201D",
                   "you do not have permission", "Nothing was copied" });
        // From here on the error is 0: the kind alone says what went wrong, and messages() leaves
        // the reason empty.
        QTest::newRow("source changed")
            << 0 << int(CopyFailureKind::SourceChanged) << source << 0
            << says({ "changed while \u201Cdata.mdb\u201D was being copied",
                   "Close the accounting program" });
        QTest::newRow("copy differs on the drive")
            << 0 << int(CopyFailureKind::VerifyMismatch) << destination << 0
            << says({ "does not match the original", "Try another drive" });
        QTest::newRow("no room") << 0 << int(CopyFailureKind::NoRoom) << destination << 0
                                 << says({ "not enough free space", "Nothing was copied" });
        QTest::newRow("FAT and a large file")
            << 0 << int(CopyFailureKind::TooLargeForDrive) << destination << 0
            << says({ "formatted as FAT", "exFAT or NTFS" });
        QTest::newRow("empty mount point")
            << 0 << int(CopyFailureKind::DriveMissing) << destination << 0
            << says({ "No drive is plugged in at \u201C/media/stick/\u201D", "Plug the drive in" });
        QTest::newRow("working folder chosen")
            << 0 << int(CopyFailureKind::SameFile) << destination << 0
            << says({ "\u201C/media/stick/\u201D", "working folder itself", "Nothing was copied" });
    }

    void messages()
    {
        QFETCH(int, variant);
        QFETCH(int, kind);
        QFETCH(int, side);
        QFETCH(int, err);
        QFETCH(QStringList, says);
        const bool backup = variant == 0;
        CopyFailure failure;
        failure.kind = CopyFailureKind(kind);
        failure.side = CopySide(side);
        failure.err = err;
        failure.fileName = QStringLiteral("data.mdb");
        const QString stick = QStringLiteral("/media/stick/");
        const QString working = QStringLiteral("/home/anna/accounts");
        // The two folders swap roles with the variant, while the chosen folder is the stick both
        // ways.
        failure.sourceFolder = backup ? working : stick;
        failure.destinationFolder = backup ? stick : working;
        failure.chosenFolder = stick;
        // The reason is handed over as finished text, so the rows check that it reaches the user,
        // not how an errno is put into words.
        failure.reason = err == ENOSPC ? QStringLiteral("the drive is full")
            : err == ENODEV            ? QStringLiteral("the drive is not there any more")
            : err == EROFS             ? QStringLiteral("the drive is write-protected (read-only)")
            : err == EACCES ? QStringLiteral("you do not have permission to use this file")
                            : QString();
        // 3 MiB needed (3145728 bytes) against 1 MiB available (1048576), so the sizes agree with
        // a drive that lacks room.
        failure.needed = 3 << 20;
        failure.available = 1 << 20;
        const QString text = failureMessage(failure, backup ? backupProfile() : restoreProfile());
        for (const QString& part : says)
            QVERIFY2(text.contains(part), qPrintable(text));
        // Containing the text is not enough here, as words added before or after it would pass the
        // loop above.
        if (failure.kind == CopyFailureKind::MissingSource)
            QCOMPARE(text, says.first());
    }

    void cancelledRunSaysNothing()
    {
        // Only the kind is set, so the empty text has to follow from it alone.
        CopyFailure failure;
        failure.kind = CopyFailureKind::Cancelled;
        QVERIFY(failureMessage(failure, backupProfile()).isEmpty());
    }
};

QTEST_APPLESS_MAIN(MessagesTest)
#include "messages_test.moc"
