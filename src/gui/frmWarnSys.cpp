/*
 * Builds the tray notice and holds layOutWarning(), the step both warning windows share. Each
 * constructor first makes its labels, box and buttons and fills a layout, then layOutWarning()
 * sets the window's attributes, icon, size and place. Closing such a window deletes it but hiding
 * does not, so a pointer kept elsewhere has to allow for both.
 */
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
#include <QVBoxLayout>

namespace varnhold {

void layOutWarning(QWidget* window, QLayout* layout, QSize smallest, const QString& title,
                   const QString& folder)
{
    // From here on close() deletes the window, while the hide() behind the buttons keeps it and
    // the state of its box.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(title);
    setUpWindow(window, folder);
    keepOffTaskbar(window);
    // The widgets were made without a parent; this call makes them children of the window, which
    // then deletes them.
    window->setLayout(layout);
    fixToLayout(window, smallest);
    // Centring works from the window's size, so it follows fixToLayout().
    centreOnScreen(window, window->size());
    // Escape does what the close box does.
    auto* cancel = new QShortcut(QKeySequence::Cancel, window);
    QObject::connect(cancel, &QShortcut::activated, window, &QWidget::close);
}

frmWarnSys::frmWarnSys(Settings& settings, const QString& folder)
    : QWidget(nullptr, kWarningFlags), settings_(settings)
{
    setObjectName(QStringLiteral("frmWarnSys"));

    Label1 = new QLabel(QStringLiteral("Varnhold Firewall has not been closed. Instead it has "
                                       "been moved to the system tray."));
    Label1->setObjectName(QStringLiteral("Label1"));
    Label2 = new QLabel(QStringLiteral("To open the application again, either double-click the "
                                       "system tray icon or right-click it and select Open. To "
                                       "close the program, right-click the icon and select "
                                       "Exit."));
    Label2->setObjectName(QStringLiteral("Label2"));
    for (QLabel* label : {Label1, Label2}) {
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }

    Check1 = new QCheckBox(QStringLiteral("Do not show this again"));
    Check1->setObjectName(QStringLiteral("Check1"));

    Command1 = new QPushButton(QStringLiteral("OK"));
    Command1->setObjectName(QStringLiteral("Command1"));
    Command1->setDefault(true);
    connect(Command1, &QPushButton::clicked, this, &frmWarnSys::Command1_Click);

    auto* layout = new QVBoxLayout;
    layout->addWidget(Label1);
    layout->addWidget(Label2);
    layout->addStretch(1);
    layout->addWidget(Check1);
    layout->addWidget(Command1, 0, Qt::AlignHCenter);
    // 3735 by 2820 twips, at 15 to the pixel, make a smallest size of 249 by 188 pixels.
    layOutWarning(this, layout, twipsRect(0, 0, 3735, 2820).size(),
                  QStringLiteral("Varnhold Firewall"), folder);
    Command1->setFocus();
}

void frmWarnSys::Command1_Click()
{
    // An unticked box writes nothing, so a notice already switched off stays off.
    if (Check1->checkState() == Qt::Checked)
        settings_.saveSwitch(Option::NoTrayNotice, true);
    hide();
}

} // namespace varnhold
