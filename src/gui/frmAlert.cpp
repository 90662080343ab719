#include "gui/frmAlert.h"

#include "core/Firewall.h"
#include "gui/WindowLook.h"
#include "gui/modGeneral.h"
#include "gui/modSystray.h"
#include "core/modReg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <vector>

namespace varnhold {

frmAlert::frmAlert(Firewall& firewall)
    : QWidget(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      firewall_(firewall)
{
    setObjectName(QStringLiteral("frmAlert"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Alert"));
    const AppContext& ctx = firewall_.context();
    setUpWindow(this, ctx.folder);
    setFixedSize(twipsRect(0, 0, 5100, 4005).size());

    Picture1 = new QLabel(this);
    Picture1->setObjectName(QStringLiteral("Picture1"));
    const QPixmap banner(ctx.file(QStringLiteral("gfx/banner.gif")));
    Picture1->setPixmap(banner);
    const QRect bannerPlace = twipsRect(127, 240, 4680, 675);
    Picture1->setGeometry(
        QRect(bannerPlace.topLeft(), banner.isNull() ? bannerPlace.size() : banner.size()));

    lblProgram = new QLabel(this);
    lblProgram->setObjectName(QStringLiteral("lblProgram"));
    lblProgram->setGeometry(twipsRect(120, 1140, 4875, 300));
    lblProgram->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lblProgram->setTextFormat(Qt::PlainText);

    Label1 = new QLabel(QStringLiteral("[description]"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(twipsRect(120, 1560, 4875, 1575));
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label1->setWordWrap(true);
    Label1->setTextFormat(Qt::PlainText);

    auto makeButton = [this](const char* name, const char* caption, QRect place) {
        auto* button = new QPushButton(QString::fromLatin1(caption), this);
        button->setObjectName(QString::fromLatin1(name));
        button->setGeometry(place);
        button->setAutoDefault(false);
        return button;
    };
    Command1 = makeButton("Command1", "block ip", twipsRect(60, 3180, 1215, 375));
    Command3 = makeButton("Command3", "block rem. port", twipsRect(1320, 3180, 1215, 375));
    Command4 = makeButton("Command4", "block loc. port", twipsRect(2580, 3180, 1215, 375));
    Command5 = makeButton("Command5", "block all", twipsRect(3840, 3180, 1215, 375));
    Command2 = makeButton("Command2", "allow", twipsRect(3840, 3600, 1215, 375));
    QFont bold = font();
    bold.setBold(true);
    Command2->setFont(bold);

    connect(Command1, &QPushButton::clicked, this, [this] {
        answer({{kBlockIpKey, RemA, "1"}}, true, QStringLiteral("blocked ip"));
    });
    // "allow" stores the address and the service port (both ports when the direction is
    // unknown), which is what the check reads of the connection.
    connect(Command2, &QPushButton::clicked, this, [this] {
        const QString info = QStringLiteral("allowed connection");
        switch (direction()) {
        case Direction::Outgoing:
            answer({{kBlockIpKey, RemA, "0"}, {kBlockRpKey, RemP, "0"}}, false, info);
            break;
        case Direction::Incoming:
            answer({{kBlockIpKey, RemA, "0"}, {kBlockLpKey, LocP, "0"}}, false, info);
            break;
        default:
            answer({{kBlockIpKey, RemA, "0"}, {kBlockRpKey, RemP, "0"}, {kBlockLpKey, LocP, "0"}},
                   false, info);
            break;
        }
    });
    connect(Command3, &QPushButton::clicked, this, [this] {
        answer({{kBlockRpKey, RemP, "1"}}, true, QStringLiteral("blocked remote port"));
    });
    connect(Command4, &QPushButton::clicked, this, [this] {
        answer({{kBlockLpKey, LocP, "1"}}, true, QStringLiteral("blocked local port"));
    });
    connect(Command5, &QPushButton::clicked, this, &frmAlert::blockAll);
}

void frmAlert::Load()
{
    show();
    SetFormOnTop(this, 1);
    RestoreWindow(this, -1);
    QCoreApplication::processEvents();
    centreOnScreen(this, frameGeometry().size());
    showWhatAnswersStore();
    lblProgram->setText(owner.alertLine());
    if (b_Type != 1)
        return;
    std::optional<QString> names = firewall_.GetTrojan(outgoing ? RemP : LocP);
    if (names && names->isEmpty() && !outgoing)
        names = firewall_.GetTrojan(RemP);
    // Without a readable trojan list the description stays as it is; the buttons still work.
    if (!names)
        return;
    Label1->setText(describe(RemA, RemP, LocP,
                             names->isEmpty() ? QStringLiteral("[none]") : *names, outgoing));
}

Direction frmAlert::direction() const
{
    if (!directionKnown)
        return Direction::Unknown;
    return outgoing ? Direction::Outgoing : Direction::Incoming;
}

void frmAlert::showWhatAnswersStore()
{
    const Direction how = direction();
    const bool remote = remotePortIsService(how);
    const bool local = localPortIsService(how);
    Command3->setEnabled(remote);
    Command4->setEnabled(local);

    QStringList fields{QStringLiteral("address %1").arg(RemA)};
    if (local)
        fields << QStringLiteral("local port %1").arg(LocP);
    if (remote)
        fields << QStringLiteral("remote port %1").arg(RemP);
    const QString named = fields.size() == 2
                              ? fields.join(QStringLiteral(" and "))
                              : fields.mid(0, fields.size() - 1).join(QStringLiteral(", ")) +
                                    QStringLiteral(" and ") + fields.back();
    const QString throwaway =
        QStringLiteral("Not offered: port %1 is the one the system picked for this connection, "
                       "so a rule for it would act on unrelated connections.");

    Command1->setToolTip(
        QStringLiteral("Stores a block rule for the address %1: every connection with it is "
                       "refused.")
            .arg(RemA));
    Command3->setToolTip(remote ? QStringLiteral("Stores a block rule for remote port %1: every "
                                                 "connection this computer opens to that port "
                                                 "is refused.")
                                      .arg(RemP)
                                : throwaway.arg(RemP));
    Command4->setToolTip(local ? QStringLiteral("Stores a block rule for local port %1: every "
                                                "connection that comes in to that port is "
                                                "refused.")
                                     .arg(LocP)
                               : throwaway.arg(LocP));
    Command5->setToolTip(QStringLiteral("Stores block rules for the %1.").arg(named));
    Command2->setToolTip(QStringLiteral("Stores allow rules for the %1.").arg(named));
}

QString frmAlert::describe(const QString& RemA, const QString& RemP, const QString& LocP,
                           const QString& names, bool outgoing)
{
    const QString lineEnd = QStringLiteral("\r\n");
    const QString attempt =
        outgoing ? QStringLiteral("This computer has tried to connect to ") + RemA +
                       QStringLiteral(" on port ") + RemP + QStringLiteral(" from local port ") +
                       LocP + QStringLiteral(".")
                 : RemA + QStringLiteral(" has tried to access port ") + LocP +
                       QStringLiteral(" from remote port ") + RemP + QStringLiteral(".");
    return attempt + lineEnd + lineEnd + QStringLiteral("Suspected trojans on this port:") +
           lineEnd + names + lineEnd + lineEnd +
           QStringLiteral("would you like to block this computer?");
}

void frmAlert::answer(std::initializer_list<Rule> rules, bool refresh, const QString& info)
{
    RuleStore& store = firewall_.rules();
    for (const Rule& rule : rules) {
        // A rule that could not be stored is not reported as done: the alert stays open.
        if (!store.set(rule.key, rule.name, QString::fromLatin1(rule.data))) {
            firewall_.tell(QStringLiteral("The rule for %1 could not be stored; the alert stays "
                                          "open. %2")
                               .arg(rule.name, store.problem()));
            return;
        }
    }
    if (refresh)
        firewall_.RefreshTable(true);
    firewall_.AddLogEntry(RemA, RemP, LocP, info);
    close();
}

void frmAlert::blockAll()
{
    std::vector<Firewall::BlockRule> rules;
    if (localPortIsService(direction()))
        rules.push_back({kBlockLpKey, LocP, "blocked local port"});
    if (remotePortIsService(direction()))
        rules.push_back({kBlockRpKey, RemP, "blocked remote port"});
    rules.push_back({kBlockIpKey, RemA, "blocked ip"});
    QString failure;
    if (firewall_.storeBlockRules(RemA, RemP, LocP, rules, QStringLiteral("blocked all"),
                                  &failure) == 0) {
        // Nothing was stored: the alert stays open, so the user can answer again.
        firewall_.tell(failure + QStringLiteral(" The alert stays open."));
        return;
    }
    close();
}

void frmAlert::closeEvent(QCloseEvent* event)
{
    if (!unloaded_) {
        unloaded_ = true;
        firewall_.ShiftAlertList(t);
    }
    event->accept();
}

} // namespace varnhold
