#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <optional>


namespace varnhold {

// The program icon in every size the pictures folder holds (gfx/icon-16.png ... gfx/icon.png).
QIcon programIcon(const QString& folder);
// The tray's picture while monitoring is stopped: the program icon in grey with a pause badge
// (gfx/icon-stopped-16.png ... gfx/icon-stopped-128.png).
QIcon stoppedIcon(const QString& folder);

// The tray icon and its hook. The hook connects the icon's activations to TrayWindowProc; while it
// is off the icon answers nothing. The main window follows its two signals.
class modSystray : public QObject {
    Q_OBJECT
public:
    explicit modSystray(QObject* parent = nullptr);
    ~modSystray() override;

    // Shows the icon with its picture and tip.
    void TrayAdd(QWidget* hwnd, const QIcon& icon, const QString& tip);
    // Takes the icon out of the tray.
    void TrayRemove();
    // Changes the icon's picture.
    void setPicture(const QIcon& icon);
    // Changes the icon's tip.
    void setTip(const QString& tip);
    // Lets the icon's double click and right button reach the main window; a second call while
    // hooked changes nothing.
    void HookWindow(QWidget* hwnd);
    // Cuts the icon off from the main window; without a hook nothing happens.
    void UnhookWindow();
    // One activation of the icon: a double click emits doubleClicked, the right button
    // contextRequested.
    // True when it was answered; nothing is answered while unhooked.
    bool TrayWindowProc(QSystemTrayIcon::ActivationReason reason);

    bool HookInstalled() const { return hookInstalled_; }
    QWidget* HookedWindow() const { return hookedWindow_; }
    // TrayAdd ran and TrayRemove did not run since.
    bool iconAdded() const { return added_; }
    QSystemTrayIcon* icon() const { return icon_; }

    // Whether the desktop has a tray to put the icon in.
    bool trayAvailable() const;
    // Tests stand in for a desktop with or without a tray; nullopt asks the desktop again.
    void setTrayAvailableOverride(std::optional<bool> available) { availableOverride_ = available; }

signals:
    void doubleClicked();
    void contextRequested();

private:
    QSystemTrayIcon* icon_ = nullptr;
    QPointer<QWidget> hookedWindow_;
    QMetaObject::Connection hook_;
    bool hookInstalled_ = false;
    bool added_ = false;
    std::optional<bool> availableOverride_;
};

} // namespace varnhold
