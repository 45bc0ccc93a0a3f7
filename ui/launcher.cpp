/*
 * Loops over the settings until the program starts or the user gives up. A setting without a
 * problem leads straight to the start; one with a problem leads to a message and a folder dialog.
 * The folder picked is not handed back to the loop: it is written to the user's file, and the next
 * round reads the settings afresh. Each message has a plain form for stderr and a rich one for a
 * box, and the helpers that show boxes rely on launch having called needWindows first.
 */
#include "ui/launcher.h"

#include "platform/data_folder_setting.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>

namespace km {

namespace {

void sayOnTerminal(const LauncherText& text)
{
    // Printed through %s, so a percent sign in a folder name is not taken as a format.
    std::fprintf(stderr, "%s\n", qUtf8Printable(text.plain));
}

void tell(const QString& program, const LauncherText& text)
{
    QMessageBox box(QMessageBox::Warning, program, text.rich, QMessageBox::Ok);
    box.setObjectName(QStringLiteral("launcherMessage"));
    box.setTextFormat(Qt::RichText);
    box.exec();
}

// Where the folder dialog opens: at the folder set before where it still exists, else beside
// it, else at home.
QString dialogStart(const DataFolderSetting& setting)
{
    if (setting.folder.startsWith(QLatin1Char('/'))) {
        // Climbs one parent at a time: for /media/usb/data with only /media left, it stops at
        // /media. The root ends the loop without being tried, so the dialog then opens at home.
        for (QFileInfo place(setting.folder); place.absoluteFilePath() != QLatin1StringView("/");
             place = QFileInfo(place.absolutePath())) {
            if (place.isDir())
                return place.absoluteFilePath();
        }
    }
    return QDir::homePath();
}

// Lets the user pick a folder and keeps it as the user's setting. None when the user cancelled.
std::optional<QString> chooseFolder(
    const QString& program, const DataFolderSetting& setting, const QString& userFile)
{
    QString start = dialogStart(setting);
    for (;;) {
        const QString folder = QFileDialog::getExistingDirectory(nullptr,
            QStringLiteral("Choose the folder that holds data.mdb and Datapay.mdb"), start,
            QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
        if (folder.isEmpty())
            return std::nullopt;
        // After a refused pick the dialog opens again at that folder.
        start = folder;
        if (!canBeKept(folder)) {
            tell(program, nameNotKeptText(folder));
            continue;
        }
        if (!holdsDataFiles(folder)) {
            QMessageBox ask(QMessageBox::Question, program, noDataFilesText(folder).rich,
                QMessageBox::Yes | QMessageBox::No);
            ask.setObjectName(QStringLiteral("noDataFilesQuestion"));
            ask.setTextFormat(Qt::RichText);
            ask.setDefaultButton(QMessageBox::No);
            ask.button(QMessageBox::Yes)->setText(QStringLiteral("Use this folder"));
            ask.button(QMessageBox::No)->setText(QStringLiteral("Choose another"));
            // Only an explicit Yes lets a folder without the data files through; closing the
            // question counts as No.
            if (ask.exec() != QMessageBox::Yes)
                continue;
        }
        if (const SysResult<void> kept = keepUserDataFolder(userFile, folder); !kept) {
            const LauncherText text = settingNotWrittenText(userFile, kept.error());
            sayOnTerminal(text);
            tell(program, text);
            // Returning the folder here would report a choice that the next round in launch could
            // not read back.
            continue;
        }
        return folder;
    }
}

// Says why the program was not started and offers to choose the folder. True when a folder was
// chosen and kept.
bool offerChoice(const QString& program, const DataFolderSetting& setting, const QString& userFile)
{
    const LauncherText text = dataFolderProblemText(program, setting, userFile);
    sayOnTerminal(text);
    QMessageBox box(QMessageBox::Warning, program, text.rich, QMessageBox::NoButton);
    box.setObjectName(QStringLiteral("dataFolderMessage"));
    box.setTextFormat(Qt::RichText);
    QPushButton* choose
        = box.addButton(QStringLiteral("Choose the folder\u2026"), QMessageBox::AcceptRole);
    choose->setObjectName(QStringLiteral("chooseFolder"));
    box.addButton(QMessageBox::Close);
    box.setDefaultButton(choose);
    box.setEscapeButton(QMessageBox::Close);
    box.exec();
    // The value exec returns does not identify a button added by text, so the clicked button
    // itself is compared.
    if (box.clickedButton() != choose)
        return false;
    return chooseFolder(program, setting, userFile).has_value();
}

} // namespace

int launch(const QString& program, const LauncherPlaces& places,
    const std::function<void()>& needWindows, const StartInFolder& start)
{
    // Each round either starts the program or asks the user, who may stop at any time.
    for (;;) {
        const DataFolderSetting setting
            = chosenDataFolderSetting(places.userFile, places.systemFile);
        if (!setting.problem) {
            const SysResult<void> started = start(setting.folder);
            if (started)
                return 0;
            // A failed start ends the launch with 1 and offers no other folder; only a problem in
            // the setting leads to the choice.
            const LauncherText text = notStartedText(program, setting.folder, started.error());
            sayOnTerminal(text);
            needWindows();
            tell(program, text);
            return 1;
        }
        // Runs again in each round that still finds a problem, so needWindows must bear repeated
        // calls.
        needWindows();
        if (!offerChoice(program, setting, places.userFile))
            return 1;
    }
}

} // namespace km
