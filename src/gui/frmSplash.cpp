/*
 * Start-up runs in one pass through Load(), which lends the main window the timer made in the
 * constructor; that timer's tick ends the event loop.
 */
#include "gui/frmSplash.h"

#include "gui/WindowLook.h"
#include "gui/frmMain.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

namespace varnhold {

frmSplash::frmSplash(AppContext& ctx)
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint), ctx_(ctx)
{
    setObjectName(QStringLiteral("frmSplash"));
    imgSplash = new QLabel(this);
    imgSplash->setObjectName(QStringLiteral("imgSplash"));
    imgSplash->move(0, 0);

    tmrEnd = new QTimer(this);
    tmrEnd->setObjectName(QStringLiteral("tmrEnd"));
    tmrEnd->setInterval(50);
    connect(tmrEnd, &QTimer::timeout, this, [this] {
        // exit() has no effect while no event loop is running, so the flag records the end for
        // that case.
        ended_ = true;
        QCoreApplication::exit(0);
    });
}

frmSplash::~frmSplash()
{
    // Goes before the child timer, which the base class destroys later, so the main window never
    // outlives the timer it was handed.
    delete main_;
}

void frmSplash::Load()
{
    const QPixmap picture(ctx_.file(QStringLiteral("gfx/splash.gif")));
    const bool haveSplash = !picture.isNull();
    if (haveSplash) {
        imgSplash->setPixmap(picture);
        imgSplash->resize(picture.size());
        resize(imgSplash->size());
        centreOnScreen(this, size());
        show();
    }
    main_ = new frmMain(ctx_);
    main_->setEndTimer(tmrEnd);
    main_->Load();
    hide();
}

} // namespace varnhold
