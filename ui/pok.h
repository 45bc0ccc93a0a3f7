#pragma once

#include "core/variant_profile.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace km {

// The completion window: says the data were copied; its one button ends the program.
class POk : public QWidget {
    Q_OBJECT
public:
    explicit POk(const VariantProfile& profile);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Command1_Click();

    QLabel* Text1 = nullptr;
    QPushButton* Command1 = nullptr;
};

} // namespace km
