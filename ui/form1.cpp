#include "ui/form1.h"

#include "core/copy_plan.h"
#include "core/program_fault.h"
#include "core/shared_texts.h"
#include "engine/run/run.h"
#include "platform/accessibility.h"
#include "platform/drive_answer.h"
#include "platform/drive_list.h"
#include "platform/drive_probe.h"
#include "platform/drives.h"
#include "platform/folder_list.h"
#include "platform/handler_guard.h"
#include "platform/message_box.h"
#include "platform/path_field.h"
#include "platform/program.h"
#include "platform/window.h"
#include "ui/copy_session.h"
#include "ui/elements.h"
#include "ui/pok.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <QWindow>

#include <exception>
#include <memory>

namespace km {

namespace {

// The path field shows text and takes none.
PathField* makePathField(QWidget* parent, const ElementLayout& layout, qreal dpi)
{
    auto* field = new PathField(parent);
    field->setObjectName(QStringLiteral("Directory"));
    field->setAccessibleName(QStringLiteral("Chosen folder"));
    applyLayout(*field, layout, dpi);
    QPalette palette = field->palette();
    palette.setColor(QPalette::Base, QColor::fromRgb(windowColour));
    field->setPalette(palette);
    return field;
}

using RepairAnswer = DriveAnswer<std::optional<RepairNote>>;

} // namespace

Form1::Form1(const VariantProfile& profile, std::unique_ptr<VolumeSource> volumes)
    : profile_(profile)
    , drives_(std::make_unique<Drives>(
          volumes ? std::move(volumes) : std::make_unique<SystemVolumeSource>()))
{
    setObjectName(QStringLiteral("Form1"));
    buildElements();
    // The repair runs on its thread while the path field sets out its text, which loads the
    // field's font; it is waited for only after that.
    const std::shared_ptr<RepairAnswer> repair = startWorkingFolderRepair();
    Form_Load();
    awaitWorkingFolderRepair(*repair);
}

Form1::~Form1() = default;

void Form1::buildElements()
{
    const MainWindowLayout& layout = mainWindowLayout(profile_.variant);
    const qreal dpi = screenDpi();
    setWindowTitle(toQString(profile_.windowCaption));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
        | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(twipsToPixels(layout.client, dpi));
    paintBackground(*this, windowColour);
    markWindow(*this, WindowKind::Main);

    // Created first so that they lie beneath everything else.
    Shape1 = new FrameShape(this, "Shape1", layout.shape1, frameColour, dpi);
    Shape2 = new FrameShape(this, "Shape2", layout.shape2, frameColour, dpi);

    Text5 = makeLabelField(
        this, "Text5", toQString(profile_.titleText), layout.text5, windowColour, dpi);
    Text4 = makeLabelField(
        this, "Text4", toQString(profile_.noticeText), layout.text4, windowColour, dpi);
    Directory = makePathField(this, layout.directory, dpi);
    Change
        = makeButton(this, "Change", QString::fromUtf8(texts::selectCaption), layout.change, dpi);
    Command1
        = makeButton(this, "Command1", QString::fromUtf8(texts::quitCaption), layout.command1, dpi);
    Command2 = makeButton(
        this, "Command2", QString::fromUtf8(texts::commenceCaption), layout.command2, dpi);

    // The working folder is the process's current folder now, and stays so.
    const QString currentFolder = currentFolderText();
    Drive1 = new DriveList(*drives_, currentFolder, this);
    Drive1->setObjectName(QStringLiteral("Drive1"));
    applyLayout(*Drive1, layout.drive1, dpi);
    Dir1 = new FolderList(*drives_, currentFolder, this);
    Dir1->setObjectName(QStringLiteral("Dir1"));
    applyLayout(*Dir1, layout.dir1, dpi);
    Dir2 = new FolderList(*drives_, currentFolder, this);
    Dir2->setObjectName(QStringLiteral("Dir2"));
    Dir2->setAccessibleName(QStringLiteral("Working folder"));

    Text1 = makeLabelField(
        this, "Text1", toQString(profile_.selectPrompt), layout.text1, windowColour, dpi);
    Text3 = makeLabelField(
        this, "Text3", toQString(profile_.locationPrompt), layout.text3, windowColour, dpi);
    Text6 = makeLabelField(
        this, "Text6", toQString(profile_.arrowText), layout.text6, windowColour, dpi);
    // The arrows point at the lists for the eye; a screen reader leaves them out.
    markDecoration(*Text6);
    Text3->setAccessibleName(toQString(profile_.locationPrompt)
                                 .remove(QLatin1Char('-'))
                                 .remove(QLatin1Char('>'))
                                 .trimmed());
    Text9 = makeLabelField(
        this, "Text9", toQString(profile_.hintText), layout.text9, windowColour, dpi);
    Text7 = makeLabelField(
        this, "Text7", QString::fromUtf8(texts::commencePrompt), layout.text7, windowColour, dpi);

    for (QWidget* hidden : std::initializer_list<QWidget*> {
             Command2, Drive1, Dir1, Text1, Text3, Text6, Text9, Text7, Dir2 })
        hidden->hide();

    // Above everything else, and drawn nowhere.
    announcer_ = std::make_unique<Announcer>(*this);

    QWidget::setTabOrder(Dir1, Drive1);
    QWidget::setTabOrder(Drive1, Command1);
    QWidget::setTabOrder(Command1, Change);
    QWidget::setTabOrder(Change, Command2);
    Command1->setFocus(Qt::OtherFocusReason);

    connect(Change, &QPushButton::clicked, this,
        [this] { runHandler("Change_Click", [this] { Change_Click(); }); });
    connect(Command1, &QPushButton::clicked, this,
        [this] { runHandler("Command1_Click", [this] { Command1_Click(); }); });
    connect(Command2, &QPushButton::clicked, this,
        [this] { runHandler("Command2_Click", [this] { Command2_Click(); }); });
    connect(Dir1, &FolderList::changed, this,
        [this] { runHandler("Dir1_Change", [this] { Dir1_Change(); }); });
    connect(Drive1, &DriveList::changed, this,
        [this] { runHandler("Drive1_Change", [this] { Drive1_Change(); }); });
}

void Form1::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The focused element shows its focus frame whenever the window is active, not only once
    // Tab has been pressed.
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        setAttribute(Qt::WA_KeyboardFocusChange);
}

void Form1::closeEvent(QCloseEvent* event)
{
    // Closed during a run: the run is stopped (or, if a drive holds it up, left to end on its
    // own, replacing nothing), and the program ends once it has.
    if (session_ && session_->isRunning()) {
        event->ignore();
        closing_ = true;
        hide();
        if (completion_)
            completion_->hide();
        session_->stop();
        return;
    }
    // The completion window outlives a closed main window (the program ends when it is closed
    // too), so it stops belonging to it; the desktop would otherwise close it along.
    if (completion_ && completion_->windowHandle())
        completion_->windowHandle()->setTransientParent(nullptr);
    QWidget::closeEvent(event);
}

void Form1::Form_Load()
{
    Directory->setText(toQString(profile_.openingPrompt));
}

void Form1::Change_Click()
{
    Dir1->show();
    Drive1->show();
    Text1->show();
    Text9->show();
    Text3->show();
    Text6->show();
    Text4->hide();
    // The list that just appeared is where the next keys go, and what a screen reader hears.
    Dir1->setFocus(Qt::OtherFocusReason);
}

void Form1::Command2_Click()
{
    // The window hands over what the user chose; the run's rules come from the profile.
    RunRequest request = requestFor(profile_,
        ChosenFolder { Directory->text(), chosenDevice_, chosenMountPoint_, chosenMountDevice_ },
        Dir2->path());
    request.options.hooks = copyHooks_;
    // The run goes on while the window's loop does; the window takes no input until it ends,
    // when the rest of this handler runs.
    if (session_)
        session_.release()->deleteLater();
    session_ = std::make_unique<CopySession>(this, request.pair, request.options);
    connect(session_.get(), &CopySession::ended, this, [this](const CopyReport& report) {
        runHandler("Command2_Click", [this, &report] { Command2_Ended(report); });
    });
    setBusy(true);
    session_->start();
}

void Form1::Command2_Ended(const CopyReport& report)
{
    setBusy(false);
    if (closing_) {
        // The window was closed during the run: the program ends now that the run has.
        endProgram();
        return;
    }
    for (const RepairNote& note : report.repairs) {
        // An unrepaired folder is the run's own failure, told below.
        if (letsRunGoOn(note.action))
            showMessage(this, repairMessage(note));
    }
    if (report.outcome.ok()) {
        showCompletion();
        return;
    }
    const CopyFailure& failure = report.outcome.failure();
    if (failure.kind == CopyFailureKind::Cancelled) {
        announcer_->say(QStringLiteral("Cancelled. Nothing was replaced."));
        return;
    }
    showMessage(this, failureMessage(failure, profile_));
    // Missing files, and a chosen drive that is gone or swapped (told in their place), bring
    // the drive list back to the folder list's drive.
    if (failure.kind == CopyFailureKind::MissingSource
        || failure.kind == CopyFailureKind::DriveMissing
        || failure.kind == CopyFailureKind::DriveChanged)
        returnToFolderDrive();
}

bool Form1::isBusy() const
{
    return repairPending_ || (session_ && session_->isRunning());
}

void Form1::setBusy(bool busy)
{
    // No input, shortcut or accessibility press reaches a window that is not enabled, so no
    // handler can start while a run is on.
    setEnabled(!busy);
    if (completion_)
        completion_->setEnabled(!busy);
}

std::shared_ptr<RepairAnswer> Form1::startWorkingFolderRepair()
{
    // A change an earlier run left unfinished in the working folder is resolved before the
    // window takes input, so the accounting program never opens a half-replaced pair. It runs
    // on a thread of its own: a drive that does not answer holds up neither the window nor the
    // user, who is told and may leave. A fault inside the program there is told as a repair it
    // stopped. The folder is named as the working folder list holds it, which asks nothing of
    // the drives; what the repair found is told with the folder as the window names it.
    const QString folder = Dir2->folder();
    const QPointer<Form1> self(this);
    repairPending_ = true;
    beginDriveWork();
    return askOnThread<std::optional<RepairNote>>([folder] { return repairFolderAtStart(folder); },
        [self](const std::shared_ptr<RepairAnswer>& ended) {
            const auto done = qScopeGuard([] { endDriveWork(); });
            QMetaObject::invokeMethod(
                qApp,
                [ended, self] {
                    if (self)
                        self->workingFolderRepaired(self->repairOutcome(*ended));
                },
                Qt::QueuedConnection);
        });
}

// What the start-up repair found; a repair whose thread threw or could not be started is told as
// one a fault inside the program stopped. Only a repair that has something to tell names the
// folder, so an ordinary start reads no table of mounts before the window is drawn.
std::optional<RepairNote> Form1::repairOutcome(const RepairAnswer& answer) const
{
    if (const std::exception_ptr fault = answer.fault())
        return programFaultNote(Dir2->path(), faultDetail(fault));
    std::optional<RepairNote> note = answer.value().value_or(std::nullopt);
    if (note)
        note->folder = Dir2->path();
    return note;
}

void Form1::awaitWorkingFolderRepair(RepairAnswer& answer)
{
    if (answer.waitFor(probeLimit)) {
        workingFolderRepaired(repairOutcome(answer));
        return;
    }
    const QString folder = Dir2->path();
    setBusy(true);
    auto* notice = new QMessageBox(QMessageBox::Information, windowTitle(),
        QStringLiteral("Checking %1 for a backup or restore that was cut off. The drive that "
                       "holds it is not answering yet; this window can be used once it has "
                       "answered.\n\nYou can wait, or press Quit to leave.")
            .arg(QStringLiteral("\u201C%1\u201D").arg(QDir::toNativeSeparators(folder))),
        QMessageBox::NoButton);
    notice->setObjectName(QStringLiteral("repairNotice"));
    QPushButton* quit
        = notice->addButton(QString::fromUtf8(texts::quitCaption), QMessageBox::RejectRole);
    connect(quit, &QPushButton::clicked, this, [] { endProgram(); });
    repairNotice_.reset(notice);
    QTimer::singleShot(0, this, [this] {
        if (repairNotice_)
            repairNotice_->show();
    });
}

void Form1::workingFolderRepaired(const std::optional<RepairNote>& note)
{
    if (!repairPending_)
        return;
    repairPending_ = false;
    repairNotice_.reset();
    setBusy(false);
    if (note)
        showMessage(isVisible() ? this : nullptr, repairMessage(*note));
}

void Form1::Command1_Click()
{
    endProgram();
}

void Form1::showCompletion()
{
    if (!completion_) {
        completion_ = std::make_unique<POk>(profile_);
        // It belongs to the main window, so the desktop keeps it above it and groups the two.
        completion_->winId();
        completion_->windowHandle()->setTransientParent(windowHandle());
    }
    showModeless(*completion_);
}

} // namespace km
