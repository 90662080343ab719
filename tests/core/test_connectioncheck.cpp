#include "core/AlertQueue.h"
#include "core/ConnectionCheck.h"
#include "core/modReg.h"

#include <QHash>
#include <QtTest>

using namespace varnhold;

class TestConnectionCheck : public QObject {
    Q_OBJECT

private slots:
    void decide_data();
    void decide();
};

namespace {

QString t(const char* text)
{
    return QString::fromLatin1(text);
}

// "ip=1;rp=0" -> rule data by key; the data is kept as written, blanks included.
QHash<QString, QString> parseRules(const QString& rules)
{
    const QHash<QString, QString> keys = {
        {t("ip"), kBlockIpKey}, {t("rp"), kBlockRpKey}, {t("lp"), kBlockLpKey}};
    QHash<QString, QString> out;
    for (const QString& item : rules.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        out.insert(keys.value(item.left(eq)), item.mid(eq + 1));
    }
    return out;
}

// "a,rp,lp|a,rp,lp" -> entries; "full" -> every slot used by unrelated connections.
void fillQueue(AlertQueue& queue, const QString& entries)
{
    if (entries == t("full")) {
        for (int k = 0; k < AlertQueue::kSlots; ++k)
            queue.append(t("198.51.100.") + QString::number(k), t("9"), t("9"));
        return;
    }
    for (const QString& entry : entries.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        const QStringList f = entry.split(QLatin1Char(','));
        queue.append(f.value(0), f.value(1), f.value(2));
    }
}

constexpr int kEstablished = 5;
constexpr int kListen = 2;

} // namespace

void TestConnectionCheck::decide_data()
{
    QTest::addColumn<bool>("autoAccept");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("RemA");
    QTest::addColumn<QString>("RemP");
    QTest::addColumn<QString>("LocP");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QString>("queue");
    QTest::addColumn<TrojanAnswer>("trojan");
    QTest::addColumn<CheckOutcome>("expected");
    QTest::addColumn<bool>("outgoing");

    using O = CheckOutcome;
    const auto row = [](const char* name, int level, const char* rules, O expected,
                        TrojanAnswer trojan = TrojanAnswer::No) {
        QTest::newRow(name) << false << level << "203.0.113.7"
                            << "1025"
                            << "139" << kEstablished << rules << "" << trojan << expected << false;
    };

    // The table for levels 1 and 2: rules, level 1, level 2.
    const struct {
        const char* rules;
        O high, medium;
    } table[] = {
        {"ip=1;rp=0", O::Drop, O::Drop},
        {"ip=0;rp=1", O::Drop, O::Drop},
        {"ip=0;lp=1", O::Drop, O::Drop},
        {"", O::Alert, O::Alert},
        {"ip=0", O::Alert, O::Accept},
        {"rp=0", O::Alert, O::Accept},
        {"lp=0", O::Alert, O::Accept},
        {"ip=0;rp=0", O::Alert, O::Accept},
        {"ip=0;lp=0", O::Alert, O::Accept},
        {"rp=0;lp=0", O::Alert, O::Accept},
        {"ip=0;rp=0;lp=0", O::Accept, O::Accept},
    };
    for (const auto& r : table) {
        const QByteArray name = QByteArray("rules \"") + r.rules + "\" at level ";
        row((name + "1").constData(), 1, r.rules, r.high);
        row((name + "2").constData(), 2, r.rules, r.medium);
    }

    row("level 3, port not listed", 3, "", O::Accept);
    row("level 3, port listed", 3, "", O::Alert, TrojanAnswer::Yes);
    row("level 3, list unreadable", 3, "", O::Alert, TrojanAnswer::Failed);
    row("level 3, blocked address, port not listed", 3, "ip=1", O::Accept);
    row("level 3, all allowed, port listed", 3, "ip=0;rp=0;lp=0", O::Alert, TrojanAnswer::Yes);
    row("level 0 with a block rule", 0, "ip=1", O::Accept, TrojanAnswer::Yes);
    row("level 4 without rules", 4, "", O::Accept, TrojanAnswer::Yes);

    row("data 01 is no rule", 2, "ip=01", O::Alert);
    row("data '1 ' is no rule", 2, "ip=1 ", O::Alert);
    row("data yes is no rule", 2, "ip=yes", O::Alert);
    row("data 01 does not allow at level 1", 1, "ip=01;rp=0;lp=0", O::Alert);

    const auto from = [](const char* name, bool autoAccept, const char* RemA, O expected) {
        QTest::newRow(name) << autoAccept << 1 << RemA << "1025"
                            << "139" << kEstablished << "ip=1"
                            << "" << TrojanAnswer::No << expected << false;
    };
    from("auto-accept 192.168.1.20 despite block", true, "192.168.1.20", O::Accept);
    from("auto-accept 10.0.0.7 despite block", true, "10.0.0.7", O::Accept);
    from("auto-accept does not take 192.16.8.1", true, "192.16.8.1", O::Drop);
    from("auto-accept does not take 100.1.1.1", true, "100.1.1.1", O::Drop);
    from("auto-accept off checks 192.168.1.20", false, "192.168.1.20", O::Drop);
    // The IPv6 counterparts: link-local fe80::/10 and unique-local fc00::/7. Loopback is any
    // other address.
    from("auto-accept fe80::7 despite block", true, "fe80::7", O::Accept);
    from("auto-accept febf:ffff::1, the end of fe80::/10", true, "febf:ffff::1", O::Accept);
    from("auto-accept does not take fec0::1", true, "fec0::1", O::Drop);
    from("auto-accept fc00::1 despite block", true, "fc00::1", O::Accept);
    from("auto-accept fdff:ffff::1, the end of fc00::/7", true, "fdff:ffff::1", O::Accept);
    from("auto-accept does not take fe00::1", true, "fe00::1", O::Drop);
    from("auto-accept does not take fb00::1", true, "fb00::1", O::Drop);
    from("auto-accept does not take 2001:db8:2::7", true, "2001:db8:2::7", O::Drop);
    from("auto-accept does not take ::1", true, "::1", O::Drop);
    from("auto-accept off checks fe80::7", false, "fe80::7", O::Drop);
    QTest::newRow("auto-accept before pending alerts")
        << true << 1 << "10.0.0.7"
        << "1025"
        << "139" << kEstablished << ""
        << "10.0.0.7,1,1" << TrojanAnswer::No << O::Accept << false;

    const auto listening = [](const char* name, int level, const char* rules, TrojanAnswer trojan) {
        QTest::newRow(name) << false << level << "0.0.0.0"
                            << "0"
                            << "139" << kListen << rules << "" << trojan << O::Accept << false;
    };
    listening("listening, blocked at level 1", 1, "ip=1;lp=1", TrojanAnswer::No);
    listening("listening, blocked at level 2", 2, "lp=1", TrojanAnswer::No);
    listening("listening, no rules at level 1", 1, "", TrojanAnswer::No);
    listening("listening, trojan port at level 3", 3, "", TrojanAnswer::Yes);

    const auto pending = [](const char* name, const char* queue, const char* rules, O expected) {
        QTest::newRow(name) << false << 2 << "203.0.113.7"
                            << "80"
                            << "139" << kEstablished << rules << queue << TrojanAnswer::No
                            << expected << false;
    };
    pending("held back by address alone", "203.0.113.7,2000,3000", "", O::HoldBack);
    pending("held back by remote port alone", "203.0.113.9,80,3000", "", O::HoldBack);
    pending("held back by local port alone", "203.0.113.9,2000,139", "", O::HoldBack);
    pending("held back by a later entry", "198.51.100.1,1,1|203.0.113.9,80,3000", "", O::HoldBack);
    pending("held back though allowed", "203.0.113.7,2000,3000", "rp=0", O::HoldBack);
    // A waiting alert never keeps a block rule from dropping a connection that shares a field.
    pending("alert on its address, address blocked", "203.0.113.7,2000,3000", "ip=1", O::Drop);
    pending("alert on its address, local port blocked", "203.0.113.7,2000,3000", "lp=1", O::Drop);
    pending("alert on its remote port, port blocked", "203.0.113.9,80,3000", "rp=1", O::Drop);
    pending("alert on its local port, address blocked", "203.0.113.9,2000,139", "ip=1", O::Drop);
    pending("alert on the same connection, address blocked", "203.0.113.7,80,139", "ip=1",
            O::Drop);
    pending("pending alert sharing no field", "203.0.113.9,2000,3000", "", O::Alert);
    pending("full queue still alerts", "full", "", O::Alert);
    pending("full queue still drops", "full", "rp=1", O::Drop);
    QTest::newRow("pending alert holds back a listening row")
        << false << 1 << "0.0.0.0"
        << "0"
        << "139" << kListen << ""
        << "203.0.113.7,1025,139" << TrojanAnswer::No << O::HoldBack << false;

    // An outgoing connection's local port is a throwaway one: at level 3 its remote port is
    // judged against the trojan list.
    const auto outgoing = [](const char* name, int level, const char* rules, TrojanAnswer trojan,
                             O expected) {
        QTest::newRow(name) << false << level << "203.0.113.80"
                            << "12345"
                            << "41544" << kEstablished << rules << "" << trojan << expected
                            << true;
    };
    outgoing("outgoing to a listed port at level 3", 3, "", TrojanAnswer::Yes, O::Alert);
    outgoing("outgoing to an unlisted port at level 3", 3, "", TrojanAnswer::No, O::Accept);
    outgoing("outgoing, list unreadable at level 3", 3, "", TrojanAnswer::Failed, O::Alert);
    outgoing("outgoing with an allowed address at level 2", 2, "ip=0", TrojanAnswer::No,
             O::Accept);
    outgoing("outgoing to a blocked remote port at level 2", 2, "rp=1", TrojanAnswer::No, O::Drop);
}

void TestConnectionCheck::decide()
{
    QFETCH(bool, autoAccept);
    QFETCH(int, level);
    QFETCH(QString, RemA);
    QFETCH(QString, RemP);
    QFETCH(QString, LocP);
    QFETCH(int, state);
    QFETCH(QString, rules);
    QFETCH(QString, queue);
    QFETCH(TrojanAnswer, trojan);
    QFETCH(CheckOutcome, expected);
    QFETCH(bool, outgoing);

    CheckInputs in;
    in.outgoing = outgoing;
    in.autoAccept = autoAccept;
    in.level = level;
    in.RemA = RemA;
    in.RemP = RemP;
    in.LocP = LocP;
    in.state = state;

    AlertQueue alerts;
    fillQueue(alerts, queue);
    const QHash<QString, QString> data = parseRules(rules);
    const QHash<QString, QString> nameFor = {
        {kBlockIpKey, RemA}, {kBlockRpKey, RemP}, {kBlockLpKey, LocP}};

    QHash<QString, int> ruleLookups;
    QStringList wrongNames;
    int trojanLookups = 0;
    const RuleLookup rule = [&](const QString& key, const QString& name) {
        ++ruleLookups[key];
        if (!nameFor.contains(key) || nameFor.value(key) != name)
            wrongNames << key + QLatin1Char('/') + name;
        return data.value(key);
    };
    const TrojanLookup isTrojan = [&](const QString& port) {
        ++trojanLookups;
        if (port != (outgoing ? RemP : LocP))
            wrongNames << QStringLiteral("trojan/") + port;
        return trojan;
    };

    QCOMPARE(decideConnection(in, alerts, rule, isTrojan), expected);
    QCOMPARE(wrongNames, QStringList());

    // Each rule at most once, the trojan list only at level 3, nothing once the row is settled
    // before the level counts. Block rules are read before the alert queue.
    for (auto it = ruleLookups.cbegin(); it != ruleLookups.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(it.key()));
    const bool settledEarly =
        state == kListen || (autoAccept && expected == CheckOutcome::Accept) ||
        (level == 3 && expected == CheckOutcome::HoldBack);
    if (settledEarly || level < 1 || level > 3) {
        QVERIFY(ruleLookups.isEmpty());
        QCOMPARE(trojanLookups, 0);
    } else if (level == 3) {
        QVERIFY(ruleLookups.isEmpty());
        QCOMPARE(trojanLookups, 1);
    } else {
        QCOMPARE(trojanLookups, 0);
    }
}

QTEST_APPLESS_MAIN(TestConnectionCheck)
#include "test_connectioncheck.moc"
