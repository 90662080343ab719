#include "gui/modSystray.h"

#include <QFile>

namespace varnhold {

QIcon programIcon(const QString& folder)
{
    struct Size {
        const char* file;
        int pixels;
    };
    static constexpr Size sizes[] = {
        {"icon-16.png", 16}, {"icon-22.png", 22}, {"icon-24.png", 24},   {"icon-32.png", 32},
        {"icon-48.png", 48}, {"icon-64.png", 64}, {"icon-128.png", 128}, {"icon.png", 256}};
    QIcon icon;
    for (const Size& size : sizes) {
        const QString path = folder + QStringLiteral("/gfx/") + QLatin1String(size.file);
        if (QFile::exists(path))
            icon.addFile(path, QSize(size.pixels, size.pixels));
    }
    return icon;
}

modSystray::modSystray(QObject* parent) : QObject(parent)
{
    icon_ = new QSystemTrayIcon(this);
    icon_->setObjectName(QStringLiteral("TrayIcon"));
}

modSystray::~modSystray()
{
    UnhookWindow();
}

bool modSystray::trayAvailable() const
{
    return availableOverride_.value_or(QSystemTrayIcon::isSystemTrayAvailable());
}

void modSystray::TrayAdd(QWidget* hwnd, const QIcon& icon, const QString& tip)
{
    Q_UNUSED(hwnd);
    icon_->setIcon(icon);
    setTip(tip);
    added_ = true;
    // Without a tray the program runs on without an icon; a tray that starts later gets it.
    icon_->show();
}

void modSystray::setTip(const QString& tip)
{
    // The tray shows at most 63 characters of a tip.
    icon_->setToolTip(tip.left(63));
}

void modSystray::TrayRemove()
{
    added_ = false;
    icon_->hide();
}

void modSystray::HookWindow(QWidget* hwnd)
{
    if (hookInstalled_)
        return;
    hookedWindow_ = hwnd;
    hook_ = connect(icon_, &QSystemTrayIcon::activated, this, &modSystray::TrayWindowProc);
    hookInstalled_ = true;
}

void modSystray::UnhookWindow()
{
    if (!hookInstalled_)
        return;
    disconnect(hook_);
    hookInstalled_ = false;
}

bool modSystray::TrayWindowProc(QSystemTrayIcon::ActivationReason reason)
{
    if (!hookInstalled_)
        return false;
    switch (reason) {
    case QSystemTrayIcon::DoubleClick:
        emit doubleClicked();
        return true;
    case QSystemTrayIcon::Context:
        emit contextRequested();
        return true;
    default:
        // A single click, the middle button and the like mean nothing to the program.
        return false;
    }
}

} // namespace varnhold
