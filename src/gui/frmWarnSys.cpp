#include "gui/frmWarnSys.h"

#include "core/Settings.h"
#include "gui/WindowLook.h"
#include "gui/modGeneral.h"
#include "gui/modSystray.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>

namespace varnhold {

void layOutWarning(QWidget* window, QSize client, const QString& folder)
{
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Warning"));
    setUpWindow(window, folder);
    window->setFixedSize(client);
    centreOnScreen(window, client);
    // Escape does what the close box does.
    auto* cancel = new QShortcut(QKeySequence::Cancel, window);
    QObject::connect(cancel, &QShortcut::activated, window, &QWidget::close);
}

frmWarnSys::frmWarnSys(Settings& settings, const QString& folder)
    : QWidget(nullptr, kWarningFlags), settings_(settings)
{
    setObjectName(QStringLiteral("frmWarnSys"));
    layOutWarning(this, twipsRect(0, 0, 3735, 2820).size(), folder);

    Label1 = new QLabel(QStringLiteral("Varnhold Firewall has not been closed. Instead it has "
                                       "been moved to the system tray."),
                        this);
    Label1->setObjectName(QStringLiteral("Label1"));
    // The labels keep the same margin on the right as on the left, so no line is cut.
    Label1->setGeometry(twipsRect(60, 60, 3615, 495));
    Label2 = new QLabel(QStringLiteral("To open the application again, either double click on the "
                                       "system tray icon or right click on it and select open. To "
                                       "close the program right click on the icon and select "
                                       "exit."),
                        this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(twipsRect(60, 840, 3615, 855));
    for (QLabel* label : {Label1, Label2}) {
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }

    Check1 = new QCheckBox(QStringLiteral("do not show this again"), this);
    Check1->setObjectName(QStringLiteral("Check1"));
    Check1->setGeometry(twipsRect(90, 1920, 3675, 195));

    Command1 = new QPushButton(QStringLiteral("ok"), this);
    Command1->setObjectName(QStringLiteral("Command1"));
    Command1->setGeometry(twipsRect(1380, 2280, 1095, 375));
    Command1->setFocus();
    connect(Command1, &QPushButton::clicked, this, &frmWarnSys::Command1_Click);
}

void frmWarnSys::Command1_Click()
{
    if (Check1->checkState() == Qt::Checked)
        settings_.save(QStringLiteral("warnsys"), QStringLiteral("1"));
    hide();
}

} // namespace varnhold
