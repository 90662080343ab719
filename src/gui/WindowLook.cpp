#include "gui/WindowLook.h"

#include "gui/modSystray.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace varnhold {

QFont windowFont()
{
    static const bool substituted = [] {
        QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                                   {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                    QStringLiteral("Nimbus Sans"),
                                    QStringLiteral("DejaVu Sans Condensed")});
        return true;
    }();
    Q_UNUSED(substituted);
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSizeF(8.25);
    return font;
}

void setUpWindow(QWidget* window, const QString& folder)
{
    window->setWindowIcon(programIcon(folder));
    window->setFont(windowFont());
}

void centreOnScreen(QWidget* window, const QSize& size)
{
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->geometry();
    window->move(area.x() + area.width() / 2 - size.width() / 2,
                 area.y() + area.height() / 2 - size.height() / 2);
}

} // namespace varnhold
