#include "gui/frmWarnExit.h"

#include "core/Settings.h"
#include "gui/frmWarnSys.h"
#include "gui/modGeneral.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

namespace varnhold {

frmWarnExit::frmWarnExit(Settings& settings, const QString& folder)
    : QWidget(nullptr, kWarningFlags), settings_(settings)
{
    setObjectName(QStringLiteral("frmWarnExit"));
    layOutWarning(this, twipsRect(0, 0, 4485, 1860).size(), folder);

    Label1 = new QLabel(QStringLiteral("If you close Varnhold Firewall you will no longer be "
                                       "protected while on the web."),
                        this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(twipsRect(75, 60, 4335, 675));
    Label1->setWordWrap(true);
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label2 = new QLabel(QStringLiteral("Do you want to continue?"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(twipsRect(105, 660, 3135, 195));

    Command1 = new QPushButton(QStringLiteral("yes"), this);
    Command1->setObjectName(QStringLiteral("Command1"));
    Command1->setGeometry(twipsRect(885, 1020, 1335, 375));
    Command2 = new QPushButton(QStringLiteral("no"), this);
    Command2->setObjectName(QStringLiteral("Command2"));
    Command2->setGeometry(twipsRect(2265, 1020, 1335, 375));
    QFont bold = font();
    bold.setBold(true);
    Command2->setFont(bold);
    // Staying protected is the safe answer, so "no" has the focus.
    Command2->setFocus();

    Check1 = new QCheckBox(QStringLiteral("do not show this again"), this);
    Check1->setObjectName(QStringLiteral("Check1"));
    Check1->setGeometry(twipsRect(75, 1560, 4335, 195));

    connect(Command1, &QPushButton::clicked, this, &frmWarnExit::Command1_Click);
    connect(Command2, &QPushButton::clicked, this, &frmWarnExit::Command2_Click);
}

void frmWarnExit::Load()
{
    if (settings_.value(QStringLiteral("warnexit")) == QLatin1String("1")) {
        Check1->setChecked(true);
        Command1_Click();
    }
}

void frmWarnExit::rememberChoice()
{
    if (Check1->checkState() == Qt::Checked)
        settings_.save(QStringLiteral("warnexit"), QStringLiteral("1"));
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
