#pragma once

#include <QLineEdit>

namespace km {

// The path field: a text field that shows a text and takes none, whether typed, pasted, dropped
// or set by a screen reader, which reads it as read-only text. A text wider than the field shows
// its end (where a path has the folder's own name), and the whole of it as the field's tooltip.
class PathField : public QLineEdit {
    Q_OBJECT
public:
    explicit PathField(QWidget* parent = nullptr);

    // Whether the whole text fits in the field.
    bool showsWholeText() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fitText();
};

} // namespace km
