/*
 * Asks before the program ends and can store that the question is no longer wanted. The
 * constructor builds the window, and Load(), run separately, may give the answer "yes" by itself.
 * Both buttons store the tick box first; "yes" then only emits endRequested(), so the actual
 * ending is left to whoever is connected to it.
 */
#include "gui/frmWarnExit.h"

#include "core/Settings.h"
#include "gui/frmWarnSys.h"
#include "gui/modGeneral.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

namespace varnhold {

frmWarnExit::frmWarnExit(Settings& settings, const QString& folder)
    : QWidget(nullptr, kWarningFlags), settings_(settings)
{
    setObjectName(QStringLiteral("frmWarnExit"));

    Label1 = new QLabel(QStringLiteral("If you close Varnhold Firewall you will no longer be "
                                       "protected while on the web."));
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setWordWrap(true);
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label2 = new QLabel(QStringLiteral("Do you want to continue?"));
    Label2->setObjectName(QStringLiteral("Label2"));

    Command1 = new QPushButton(QStringLiteral("Yes"));
    Command1->setObjectName(QStringLiteral("Command1"));
    Command2 = new QPushButton(QStringLiteral("No"));
    Command2->setObjectName(QStringLiteral("Command2"));
    QFont bold = Command2->font();
    bold.setBold(true);
    Command2->setFont(bold);
    // Staying protected is the safe answer, so "No" has the focus and takes Return.
    Command2->setDefault(true);

    Check1 = new QCheckBox(QStringLiteral("Do not show this again"));
    Check1->setObjectName(QStringLiteral("Check1"));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(Command1);
    buttons->addWidget(Command2);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout;
    layout->addWidget(Label1);
    layout->addWidget(Label2);
    layout->addStretch(1);
    layout->addLayout(buttons);
    layout->addWidget(Check1);
    // 4485 by 1860 twips, at 15 to the pixel, make a smallest size of 299 by 124 pixels.
    layOutWarning(this, layout, twipsRect(0, 0, 4485, 1860).size(), QStringLiteral("Warning"),
                  folder);
    Command2->setFocus();

    connect(Command1, &QPushButton::clicked, this, &frmWarnExit::Command1_Click);
    connect(Command2, &QPushButton::clicked, this, &frmWarnExit::Command2_Click);
}

void frmWarnExit::Load()
{
    if (settings_.isOn(Option::NoExitQuestion)) {
        // Ticked before the call, so the box agrees with the setting that rememberChoice() saves
        // again. endRequested() is emitted inside Load(), so it must be connected beforehand.
        Check1->setChecked(true);
        Command1_Click();
    }
}

void frmWarnExit::rememberChoice()
{
    // Only a ticked box is written: an unticked one leaves the stored setting alone and never
    // turns the question back on.
    if (Check1->checkState() == Qt::Checked)
        settings_.saveSwitch(Option::NoExitQuestion, true);
}

void frmWarnExit::Command1_Click()
{
    rememberChoice();
    emit endRequested();
}

void frmWarnExit::Command2_Click()
{
    rememberChoice();
    hide();
}

} // namespace varnhold
