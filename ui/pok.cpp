#include "ui/pok.h"

#include "core/shared_texts.h"
#include "platform/accessibility.h"
#include "platform/handler_guard.h"
#include "platform/program.h"
#include "ui/elements.h"

#include <QLabel>
#include <QPushButton>

namespace km {

POk::POk(const VariantProfile& profile)
{
    setObjectName(QStringLiteral("POk"));
    // A dialog of the main window: the desktop keeps it above that window (WM_TRANSIENT_FOR).
    setWindowFlags(Qt::Dialog);
    setWindowTitle(QString::fromUtf8(texts::completionCaption));
    // Read in full when it appears: its title, then what it says.
    markWindow(*this, WindowKind::Dialog);
    setAccessibleDescription(toQString(profile.completionText));
    const CompletionLayout& layout = completionLayout(profile.variant);
    const qreal dpi = screenDpi();
    setFixedSize(twipsToPixels(layout.client, dpi));
    paintBackground(*this, completionColour);

    Text1 = makeLabelField(
        this, "Text1", toQString(profile.completionText), layout.text1, completionColour, dpi);
    Command1
        = makeButton(this, "Command1", QString::fromUtf8(texts::okCaption), layout.command1, dpi);
    connect(Command1, &QPushButton::clicked, this,
        [this] { runHandler("Command1_Click", [this] { Command1_Click(); }); });
}

void POk::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    Command1->setFocus(Qt::OtherFocusReason);
    // Its focus frame shows from the start.
    setAttribute(Qt::WA_KeyboardFocusChange);
}

void POk::Command1_Click()
{
    endProgram();
}

} // namespace km
