#include "gui/modSystray.h"

#include <QFile>

namespace varnhold {

namespace {

// The icon in every size the pictures folder holds of gfx/<base>-<size>.png, and gfx/<base>.png
// at 256 pixels.
QIcon iconSizes(const QString& folder, const QString& base)
{
    QIcon icon;
    for (const int pixels : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString path = folder + QStringLiteral("/gfx/") + base +
                             (pixels == 256 ? QString() : QStringLiteral("-%1").arg(pixels)) +
                             QStringLiteral(".png");
        if (QFile::exists(path))
            icon.addFile(path, QSize(pixels, pixels));
    }
    return icon;
}

} // namespace

QIcon programIcon(const QString& folder)
{
    return iconSizes(folder, QStringLiteral("icon"));
}

QIcon stoppedIcon(const QString& folder)
{
    return iconSizes(folder, QStringLiteral("icon-stopped"));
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

void modSystray::setPicture(const QIcon& icon)
{
    icon_->setIcon(icon);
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
