#include "gui/WindowLook.h"

#include "gui/modSystray.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <QWidget>
#include <algorithm>
#include <cstdlib>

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

namespace {

// Far beyond any screen of today, small enough that no sum of two overflows.
constexpr int kFarthest = 1 << 20;

} // namespace

QString windowPlaceText(const WindowPlace& place)
{
    QString text = QStringLiteral("%1,%2,%3,%4")
                       .arg(place.pos.x())
                       .arg(place.pos.y())
                       .arg(place.size.width())
                       .arg(place.size.height());
    if (place.maximized)
        text += QStringLiteral(",maximized");
    return text;
}

std::optional<WindowPlace> parseWindowPlace(const QString& text)
{
    const QStringList fields = text.split(QLatin1Char(','));
    if (fields.size() != 4 && fields.size() != 5)
        return std::nullopt;
    int numbers[4];
    for (int i = 0; i < 4; ++i) {
        const QString& field = fields[i];
        // Plain ASCII decimal, a minus sign allowed on the place only.
        const qsizetype digitsFrom = i < 2 && field.startsWith(QLatin1Char('-')) ? 1 : 0;
        if (field.size() == digitsFrom || field.size() > 8)
            return std::nullopt;
        for (qsizetype j = digitsFrom; j < field.size(); ++j) {
            if (field[j] < QLatin1Char('0') || field[j] > QLatin1Char('9'))
                return std::nullopt;
        }
        numbers[i] = field.toInt();
        if (std::abs(numbers[i]) > kFarthest)
            return std::nullopt;
    }
    if (numbers[2] <= 0 || numbers[3] <= 0)
        return std::nullopt;
    if (fields.size() == 5 && fields[4] != QLatin1String("maximized"))
        return std::nullopt;
    return WindowPlace{QPoint(numbers[0], numbers[1]), QSize(numbers[2], numbers[3]),
                       fields.size() == 5};
}

std::optional<WindowPlace> reachablePlace(const WindowPlace& place, const QSize& minimum)
{
    // The strip a title bar takes: enough of it must lie on one screen to grab it.
    const QRect title(place.pos, QSize(place.size.width(), 24));
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen->availableGeometry();
        const QRect shown = title.intersected(area);
        if (shown.width() < std::min(64, title.width()) || shown.height() < 12)
            continue;
        WindowPlace reachable = place;
        reachable.size = place.size.boundedTo(area.size()).expandedTo(minimum);
        return reachable;
    }
    return std::nullopt;
}

} // namespace varnhold
