// Each program carries the texts of its own profile and none that only the other one has.
#include "core/variant_profile.h"

#include <QFile>
#include <QTest>

using namespace km;

namespace {

QList<std::string_view> texts(const VariantProfile& p)
{
    return { p.programTitle, p.desktopId, p.windowCaption, p.titleText, p.selectPrompt,
        p.locationPrompt, p.arrowText, p.hintText, p.noticeText, p.openingPrompt,
        p.missingFilesMessage, p.completionText, p.unchangedText, p.sourceChangedAdvice,
        p.replacedFolderName, p.replacedFolderLinkMessage, p.replacedFolderFileMessage,
        p.replacedFolderDriveMessage };
}

QByteArray binary(const char* path)
{
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", path);
    return file.readAll();
}

// A text as the compiler stores it: its bytes and the terminating zero, so that a text which is
// the start of a longer one in the other profile is told apart from it.
QByteArray stored(std::string_view text)
{
    return QByteArray(text.data(), qsizetype(text.size())) + '\0';
}

} // namespace

class BinaryTextsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void textsStayApart_data()
    {
        QTest::addColumn<QByteArray>("program");
        QTest::addColumn<int>("own");
        QTest::newRow("kestrune") << binary(KESTRUNE_PATH) << 0;
        QTest::newRow("morvane") << binary(MORVANE_PATH) << 1;
    }

    void textsStayApart()
    {
        QFETCH(QByteArray, program);
        QFETCH(int, own);
        const QList<std::string_view> mine = texts(own == 0 ? backupProfile() : restoreProfile());
        const QList<std::string_view> theirs = texts(own == 0 ? restoreProfile() : backupProfile());
        for (std::string_view text : mine)
            QVERIFY2(program.contains(stored(text)), text.data());
        for (std::string_view text : theirs) {
            // An empty text (a profile without that feature) carries nothing to tell apart.
            if (mine.contains(text) || text.empty())
                continue;
            QVERIFY2(!program.contains(stored(text)), text.data());
            // Nor stored as UTF-16, the way QStringLiteral would keep it.
            const QString wide = toQString(text);
            const QByteArray utf16(reinterpret_cast<const char*>(wide.utf16()), wide.size() * 2);
            QVERIFY2(!program.contains(utf16), text.data());
        }
    }
};

QTEST_APPLESS_MAIN(BinaryTextsTest)
#include "binary_texts_test.moc"
