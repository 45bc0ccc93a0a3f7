#pragma once

// The main window of both programs. It holds the elements under the names the handlers use and
// forwards each user step to one handler: Select (Change_Click), a folder change (Dir1_Change),
// a drive change (Drive1_Change), Commence (Command2_Click) and Quit (Command1_Click).
// Every handler runs inside runHandler, so whatever fails, it ends normally.

#include "core/variant_profile.h"
#include "platform/copy_job.h"
#include "platform/drives.h"

#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;

namespace km {

class Announcer;
class DriveList;
class FolderList;
class FrameShape;
class PathField;
class CopySession;
class POk;
template <typename T> class ThreadAnswer;

class Form1 : public QWidget {
    Q_OBJECT
public:
    // Without a volume source the system's mounted volumes are the drives.
    explicit Form1(const VariantProfile& profile, std::unique_ptr<VolumeSource> volumes = nullptr);
    ~Form1() override;

    // Lets a test hold the copy at a known point or fail its folder calls; see CopyHooks.
    void setCopyHooks(CopyHooks hooks) { copyHooks_ = std::move(hooks); }

    // The completion window, once a copy run has shown it; null before.
    POk* completionWindow() const { return completion_.get(); }

    // Whether a copy run, or the repair of the working folder at start, is still on: the
    // window takes no input until it has ended.
    bool isBusy() const;

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildElements();
    void Form_Load();
    void Change_Click();
    void Dir1_Change();
    void Drive1_Change();
    void Command2_Click();
    void Command2_Ended(const CopyReport& report);
    void Command1_Click();
    void showCompletion();
    void showChosenFolder();
    void repairDriveList();
    void returnToFolderDrive();
    bool showsFolderThatIsThere() const;
    std::shared_ptr<ThreadAnswer<std::optional<RepairNote>>> startWorkingFolderRepair();
    void awaitWorkingFolderRepair(ThreadAnswer<std::optional<RepairNote>>& answer);
    std::optional<RepairNote> repairOutcome(
        const ThreadAnswer<std::optional<RepairNote>>& answer) const;
    void workingFolderRepaired(const std::optional<RepairNote>& note);
    void setBusy(bool busy);

    const VariantProfile& profile_;
    std::unique_ptr<Drives> drives_;
    std::unique_ptr<Announcer> announcer_;
    std::unique_ptr<POk> completion_;
    std::unique_ptr<CopySession> session_;
    bool repairPending_ = false;
    std::unique_ptr<QWidget> repairNotice_; // shown while the start-up repair waits on a drive
    bool closing_ = false; // the window was closed during a run
    CopyHooks copyHooks_;
    std::optional<quint64> chosenDevice_;
    QString chosenMountPoint_;
    QString chosenMountDevice_;

    QLabel* Text5 = nullptr;
    QLabel* Text4 = nullptr;
    PathField* Directory = nullptr;
    QPushButton* Change = nullptr;
    QPushButton* Command1 = nullptr;
    QPushButton* Command2 = nullptr;
    DriveList* Drive1 = nullptr;
    FolderList* Dir1 = nullptr;
    QLabel* Text1 = nullptr;
    QLabel* Text3 = nullptr;
    QLabel* Text6 = nullptr;
    QLabel* Text9 = nullptr;
    QLabel* Text7 = nullptr;
    FrameShape* Shape1 = nullptr;
    FrameShape* Shape2 = nullptr;
    FolderList* Dir2 = nullptr;
};

} // namespace km
