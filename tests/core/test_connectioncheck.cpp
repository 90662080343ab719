/*
 * Table-driven QtTest checks for three pieces of connection logic: the verdict decideConnection
 * gives for one connection, the direction DirectionTracker gives each row over successive table
 * reads, and the local port range PortRange::ofSystem takes from a file. Data functions write each
 * case as a row of short strings, which small parsers turn into rule data, alert queues and TCP
 * rows. The verdict test passes its own rule and trojan lookups as lambdas, so it checks not only
 * the outcome but also which names were asked for and how often. A direction case runs its reads
 * in order through a single tracker, because what the tracker remembers between reads is what is
 * being tested. The range test builds a small proc tree in a temporary folder, so the machine's
 * own setting plays no part.
 */
#include "core/AlertQueue.h"
#include "core/ConnectionCheck.h"
#include "core/modReg.h"

#include <QHash>
#include <QTemporaryDir>
#include <QtTest>
#include <arpa/inet.h>

using namespace varnhold;

// QtTest pairs slots by name: a slot X_data fills the table, then X runs once for each of its
// rows. Rename both together, since X would otherwise run without the columns its QFETCH lines ask
// for.
class TestConnectionCheck : public QObject {
    Q_OBJECT

private slots:
    void decide_data();
    void decide();
    void directions_data();
    void directions();
    void ephemeralRange_data();
    void ephemeralRange();
};

namespace {

QString t(const char* text)
{
    return QString::fromLatin1(text);
}

// "ip=1;rp=0;app=1" -> rule data by key; the data is kept as written, blanks included.
QHash<QString, QString> parseRules(const QString& rules)
{
    // The short names exist only in this test's strings. A name missing from this map yields an
    // empty key from keys.value(), so a misspelt rule in a row would act as if no rule were there.
    const QHash<QString, QString> keys = {{t("ip"), kBlockIpKey},
                                          {t("rp"), kBlockRpKey},
                                          {t("lp"), kBlockLpKey},
                                          {t("app"), kBlockAppKey}};
    QHash<QString, QString> out;
    // Empty parts are skipped because the program rows join two rule strings with ";", and either
    // may be empty: ";app=1", "ip=0;" and ";" are all valid input here.
    for (const QString& item : rules.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        // Everything after the first "=" is stored unchanged, so "ip=1 " keeps its trailing blank
        // and can show that such data is no rule. If a name occurs twice, the later data replaces
        // the earlier.
        out.insert(keys.value(item.left(eq)), item.mid(eq + 1));
    }
    return out;
}

// "a,rp,lp|a,rp,lp" -> entries; "full" -> every slot used by unrelated connections.
void fillQueue(AlertQueue& queue, const QString& entries)
{
    if (entries == t("full")) {
        // Each slot gets an address of its own and port 9 at both ends. None of these match the
        // fields of the connections tested with "full", so a full queue holds nothing back by
        // accident.
        for (int k = 0; k < AlertQueue::kSlots; ++k)
            queue.append(t("198.51.100.") + QString::number(k), t("9"), t("9"));
        return;
    }
    for (const QString& entry : entries.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        const QStringList f = entry.split(QLatin1Char(','));
        // value() gives an empty string for a missing field instead of asserting, so a short entry
        // is possible and simply has empty ports.
        queue.append(f.value(0), f.value(1), f.value(2));
    }
}

// Plain int constants, because the state column is declared as int and the value streamed into a
// row must have the column's type. The direction tests use the Tcp* constants through parseRow
// instead.
constexpr int kEstablished = 5;
constexpr int kListen = 2;

} // namespace

// Values are streamed in the order of the addColumn calls, and each must have its column's type;
// string literals become QString. A new column therefore has to be added to every helper lambda
// and to the rows written out by hand, and fetched in decide().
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
    QTest::addColumn<Direction>("direction");
    // The program that holds the connection; empty when no process holds it, "?" when one does
    // whose program cannot be known.
    QTest::addColumn<QString>("program");

    using O = CheckOutcome;
    using D = Direction;
    // Baseline row: auto-accept off, an established connection, an empty alert queue and no
    // process holding the socket. What differs between rows is the level, the rules, the trojan
    // answer, the direction and the expected outcome.
    const auto row = [](const char* name, int level, const char* rules, O expected,
                        TrojanAnswer trojan = TrojanAnswer::No, D direction = D::Incoming) {
        QTest::newRow(name) << false << level << "203.0.113.7"
                            << "1025"
                            << "139" << kEstablished << rules << "" << trojan << expected
                            << direction << QString();
    };

    // The table for levels 1 and 2, for 203.0.113.7:1025 with local port 139 in each direction.
    // Incoming, 139 is the service and 1025 the peer's pick; outgoing the reverse; unknown, both
    // ports count. A rule for the picked port never changes the outcome.
    const struct {
        // A block on the address or a service port drops at both levels. Without one, level 1
        // accepts only when the address and each service port are allowed, while level 2 accepts
        // on a single allow. With "ip=0;rp=1" incoming, the remote port is ignored, leaving the
        // allowed address: Alert at level 1, Accept at level 2. Outgoing, the same remote port is
        // the service, so both levels drop.
        const char* rules;
        O in[2], out[2], unknown[2]; // level 1, level 2
    } table[] = {
        {"ip=1;rp=0", {O::Drop, O::Drop}, {O::Drop, O::Drop}, {O::Drop, O::Drop}},
        {"ip=0;rp=1", {O::Alert, O::Accept}, {O::Drop, O::Drop}, {O::Drop, O::Drop}},
        {"ip=0;lp=1", {O::Drop, O::Drop}, {O::Alert, O::Accept}, {O::Drop, O::Drop}},
        {"rp=1", {O::Alert, O::Alert}, {O::Drop, O::Drop}, {O::Drop, O::Drop}},
        {"lp=1", {O::Drop, O::Drop}, {O::Alert, O::Alert}, {O::Drop, O::Drop}},
        {"", {O::Alert, O::Alert}, {O::Alert, O::Alert}, {O::Alert, O::Alert}},
        {"ip=0", {O::Alert, O::Accept}, {O::Alert, O::Accept}, {O::Alert, O::Accept}},
        {"rp=0", {O::Alert, O::Alert}, {O::Alert, O::Accept}, {O::Alert, O::Accept}},
        {"lp=0", {O::Alert, O::Accept}, {O::Alert, O::Alert}, {O::Alert, O::Accept}},
        {"ip=0;rp=0", {O::Alert, O::Accept}, {O::Accept, O::Accept}, {O::Alert, O::Accept}},
        {"ip=0;lp=0", {O::Accept, O::Accept}, {O::Alert, O::Accept}, {O::Alert, O::Accept}},
        {"rp=0;lp=0", {O::Alert, O::Accept}, {O::Alert, O::Accept}, {O::Alert, O::Accept}},
        {"ip=0;rp=0;lp=0", {O::Accept, O::Accept}, {O::Accept, O::Accept}, {O::Accept, O::Accept}},
        {"ip=0;rp=1;lp=0", {O::Accept, O::Accept}, {O::Drop, O::Drop}, {O::Drop, O::Drop}},
        {"ip=0;rp=0;lp=1", {O::Drop, O::Drop}, {O::Accept, O::Accept}, {O::Drop, O::Drop}},
    };
    for (const auto& r : table) {
        // Gives the three outcome arrays of a line a common shape for the loop. The pointers refer
        // to arrays inside the table, which outlives them.
        const struct {
            const char* name;
            D direction;
            const O* outcomes;
        } ways[] = {{"in", D::Incoming, r.in},
                    {"out", D::Outgoing, r.out},
                    {"unknown", D::Unknown, r.unknown}};
        for (const auto& way : ways) {
            for (int level = 1; level <= 2; ++level) {
                // The tag spells out direction, rules and level, so a failure names its table
                // cell. newRow copies the tag, which lets this array go at the end of the
                // iteration.
                const QByteArray name = QByteArray(way.name) + ", rules \"" + r.rules +
                                        "\" at level " + QByteArray::number(level);
                // Outcomes are stored for level 1 first, hence the index level - 1.
                row(name.constData(), level, r.rules, way.outcomes[level - 1], TrojanAnswer::No,
                    way.direction);
            }
        }
    }

    // At level 3 the trojan answer alone decides. An unlisted port is accepted even with its
    // address blocked, a listed one alerts even with everything allowed, and a list that cannot be
    // read counts as a reason to ask.
    row("level 3, port not listed", 3, "", O::Accept);
    row("level 3, port listed", 3, "", O::Alert, TrojanAnswer::Yes);
    row("level 3, list unreadable", 3, "", O::Alert, TrojanAnswer::Failed);
    row("level 3, blocked address, port not listed", 3, "ip=1", O::Accept);
    row("level 3, all allowed, port listed", 3, "ip=0;rp=0;lp=0", O::Alert, TrojanAnswer::Yes);
    // Levels outside 1 to 3 accept without consulting anything: the block rule and the trojan
    // answer Yes are there to show that neither has an effect.
    row("level 0 with a block rule", 0, "ip=1", O::Accept, TrojanAnswer::Yes);
    row("level 4 without rules", 4, "", O::Accept, TrojanAnswer::Yes);

    // Only the exact texts "1" and "0" are rules. Read as a number, "01" would block and give
    // Drop; the expected Alert shows it counts as no rule.
    row("data 01 is no rule", 2, "ip=01", O::Alert);
    row("data '1 ' is no rule", 2, "ip=1 ", O::Alert);
    row("data yes is no rule", 2, "ip=yes", O::Alert);
    // The service port is allowed here, so the address is the only thing lacking at level 1. Were
    // "01" taken as an allow, the outcome would be Accept; as a block, Drop.
    row("data 01 does not allow at level 1", 1, "ip=01;rp=0;lp=0", O::Alert);

    // The address under test is blocked in each of these rows, so Accept can come only from
    // auto-accept and Drop shows that the row went on to the rules.
    const auto from = [](const char* name, bool autoAccept, const char* RemA, O expected) {
        QTest::newRow(name) << autoAccept << 1 << RemA << "1025"
                            << "139" << kEstablished << "ip=1"
                            << "" << TrojanAnswer::No << expected << Direction::Incoming
                            << QString();
    };
    from("auto-accept 192.168.1.20 despite block", true, "192.168.1.20", O::Accept);
    from("auto-accept 10.0.0.7 despite block", true, "10.0.0.7", O::Accept);
    from("auto-accept does not take 192.16.8.1", true, "192.16.8.1", O::Drop);
    from("auto-accept does not take 100.1.1.1", true, "100.1.1.1", O::Drop);
    from("auto-accept off checks 192.168.1.20", false, "192.168.1.20", O::Drop);
    // The IPv6 counterparts: link-local fe80::/10 and unique-local fc00::/7. Loopback is any
    // other address.
    from("auto-accept fe80::7 despite block", true, "fe80::7", O::Accept);
    // The first ten bits are fixed in fe80::/10, so it runs from fe80 to febf. The next address
    // block, fec0, differs in the tenth bit and must reach the block rule.
    from("auto-accept febf:ffff::1, the end of fe80::/10", true, "febf:ffff::1", O::Accept);
    from("auto-accept does not take fec0::1", true, "fec0::1", O::Drop);
    from("auto-accept fc00::1 despite block", true, "fc00::1", O::Accept);
    // Seven fixed bits make fc00::/7 cover both fc and fd. The rows for fe00::1 and fb00::1 test
    // the neighbours just above and just below it.
    from("auto-accept fdff:ffff::1, the end of fc00::/7", true, "fdff:ffff::1", O::Accept);
    from("auto-accept does not take fe00::1", true, "fe00::1", O::Drop);
    from("auto-accept does not take fb00::1", true, "fb00::1", O::Drop);
    from("auto-accept does not take 2001:db8:2::7", true, "2001:db8:2::7", O::Drop);
    from("auto-accept does not take ::1", true, "::1", O::Drop);
    from("auto-accept off checks fe80::7", false, "fe80::7", O::Drop);
    // The queue entry shares the connection's address and would hold it back, so Accept proves
    // that auto-accept is decided before the queue is looked at.
    QTest::newRow("auto-accept before pending alerts")
        << true << 1 << "10.0.0.7"
        << "1025"
        << "139" << kEstablished << ""
        << "10.0.0.7,1,1" << TrojanAnswer::No << O::Accept << D::Incoming << QString();

    // A listening row has no peer, so it is accepted whatever the rules or the trojan list say.
    // decide() also requires that neither is read for it.
    const auto listening = [](const char* name, int level, const char* rules, TrojanAnswer trojan) {
        QTest::newRow(name) << false << level << "0.0.0.0"
                            << "0"
                            << "139" << kListen << rules << "" << trojan << O::Accept << D::Incoming
                            << QString();
    };
    listening("listening, blocked at level 1", 1, "ip=1;lp=1", TrojanAnswer::No);
    listening("listening, blocked at level 2", 2, "lp=1", TrojanAnswer::No);
    listening("listening, no rules at level 1", 1, "", TrojanAnswer::No);
    listening("listening, trojan port at level 3", 3, "", TrojanAnswer::Yes);

    const auto pending = [](const char* name, const char* queue, const char* rules, O expected,
                            D direction = D::Incoming) {
        QTest::newRow(name) << false << 2 << "203.0.113.7"
                            << "80"
                            << "139" << kEstablished << rules << queue << TrojanAnswer::No
                            << expected << direction << QString();
    };
    pending("held back by address alone", "203.0.113.7,2000,3000", "", O::HoldBack);
    pending("held back by remote port alone", "203.0.113.9,80,3000", "", O::HoldBack);
    pending("held back by local port alone", "203.0.113.9,2000,139", "", O::HoldBack);
    // The first entry shares nothing, so the outcome depends on the search going on past it.
    pending("held back by a later entry", "198.51.100.1,1,1|203.0.113.9,80,3000", "", O::HoldBack);
    pending("held back though allowed", "203.0.113.7,2000,3000", "rp=0", O::HoldBack);
    // A waiting alert never keeps a block rule from dropping a connection that shares a field.
    pending("alert on its address, address blocked", "203.0.113.7,2000,3000", "ip=1", O::Drop);
    pending("alert on its address, local port blocked", "203.0.113.7,2000,3000", "lp=1", O::Drop);
    pending("alert on its remote port, outgoing to it blocked", "203.0.113.9,80,3000", "rp=1",
            O::Drop, D::Outgoing);
    pending("alert on its local port, address blocked", "203.0.113.9,2000,139", "ip=1", O::Drop);
    pending("alert on the same connection, address blocked", "203.0.113.7,80,139", "ip=1",
            O::Drop);
    pending("pending alert sharing no field", "203.0.113.9,2000,3000", "", O::Alert);
    // Asking for an alert does not depend on a free slot: with each slot taken by unrelated
    // entries, the decision is still Alert.
    pending("full queue still alerts", "full", "", O::Alert);
    pending("full queue still drops", "full", "lp=1", O::Drop);
    // The listener shares local port 139 with a waiting alert and is held back, although a
    // listener is otherwise accepted. So the queue comes before the acceptance of listeners, while
    // auto-accept comes before the queue.
    QTest::newRow("pending alert holds back a listening row")
        << false << 1 << "0.0.0.0"
        << "0"
        << "139" << kListen << ""
        << "203.0.113.7,1025,139" << TrojanAnswer::No << O::HoldBack << D::Incoming << QString();

    // At level 3 the service port is judged against the trojan list: the remote port of an
    // outgoing connection, both ports of one whose direction is unknown.
    const auto outgoing = [](const char* name, int level, const char* rules, TrojanAnswer trojan,
                             O expected, D direction = D::Outgoing) {
        // Both port numbers are distinctive, so a lookup of the wrong one shows up by name in
        // decide(). For an unknown direction both ports are service ports and get the same trojan
        // answer.
        QTest::newRow(name) << false << level << "203.0.113.80"
                            << "12345"
                            << "41544" << kEstablished << rules << "" << trojan << expected
                            << direction << QString();
    };
    outgoing("outgoing to a listed port at level 3", 3, "", TrojanAnswer::Yes, O::Alert);
    outgoing("outgoing to an unlisted port at level 3", 3, "", TrojanAnswer::No, O::Accept);
    outgoing("outgoing, list unreadable at level 3", 3, "", TrojanAnswer::Failed, O::Alert);
    outgoing("outgoing with an allowed address at level 2", 2, "ip=0", TrojanAnswer::No, O::Accept);
    outgoing("outgoing to a blocked remote port at level 2", 2, "rp=1", TrojanAnswer::No, O::Drop);
    outgoing("unknown, both ports listed at level 3", 3, "", TrojanAnswer::Yes, O::Alert,
             D::Unknown);
    outgoing("unknown, neither port listed at level 3", 3, "", TrojanAnswer::No, O::Accept,
             D::Unknown);

    // The program column at levels 1 and 2: the network rules of each line with the program's
    // rule blocking, allowing or absent, or with the program unknown (another user's process, or
    // none), whose rule is never read: a blocking one is in the hive for that case.
    const O DP = O::DropProgram;
    const struct {
        const char* rules;
        D direction;
        // "none" means a known program without a rule, "unknown" a connection with no known
        // program. They part at level 1: with "ip=0;lp=0" incoming, a known program without a rule
        // still raises an alert, while a connection without a program is accepted on address and
        // port alone.
        O block[2], allow[2], none[2], unknown[2]; // level 1, level 2
    } programs[] = {
        {"",
         D::Incoming,
         {DP, DP},
         {O::Alert, O::Accept},
         {O::Alert, O::Alert},
         {O::Alert, O::Alert}},
        {"",
         D::Outgoing,
         {DP, DP},
         {O::Alert, O::Accept},
         {O::Alert, O::Alert},
         {O::Alert, O::Alert}},
        {"",
         D::Unknown,
         {DP, DP},
         {O::Alert, O::Accept},
         {O::Alert, O::Alert},
         {O::Alert, O::Alert}},
        {"ip=0",
         D::Incoming,
         {DP, DP},
         {O::Alert, O::Accept},
         {O::Alert, O::Accept},
         {O::Alert, O::Accept}},
        {"rp=0",
         D::Outgoing,
         {DP, DP},
         {O::Alert, O::Accept},
         {O::Alert, O::Accept},
         {O::Alert, O::Accept}},
        // Address and service port allowed: at level 1 a known program must be allowed too.
        {"ip=0;lp=0",
         D::Incoming,
         {DP, DP},
         {O::Accept, O::Accept},
         {O::Alert, O::Accept},
         {O::Accept, O::Accept}},
        {"ip=0;rp=0",
         D::Outgoing,
         {DP, DP},
         {O::Accept, O::Accept},
         {O::Alert, O::Accept},
         {O::Accept, O::Accept}},
        {"ip=0;rp=0;lp=0",
         D::Unknown,
         {DP, DP},
         {O::Accept, O::Accept},
         {O::Alert, O::Accept},
         {O::Accept, O::Accept}},
        // The picked port's rule counts for nothing; both ports count when the direction is not
        // known.
        {"ip=0;rp=0",
         D::Incoming,
         {DP, DP},
         {O::Alert, O::Accept},
         {O::Alert, O::Accept},
         {O::Alert, O::Accept}},
        {"ip=0;lp=1",
         D::Outgoing,
         {DP, DP},
         {O::Alert, O::Accept},
         {O::Alert, O::Accept},
         {O::Alert, O::Accept}},
        {"ip=0;lp=0",
         D::Unknown,
         {DP, DP},
         {O::Alert, O::Accept},
         {O::Alert, O::Accept},
         {O::Alert, O::Accept}},
        // An address or service port rule that blocks is the drop's, the program's rule unread.
        {"ip=1",
         D::Incoming,
         {O::Drop, O::Drop},
         {O::Drop, O::Drop},
         {O::Drop, O::Drop},
         {O::Drop, O::Drop}},
        {"ip=0;lp=1",
         D::Incoming,
         {O::Drop, O::Drop},
         {O::Drop, O::Drop},
         {O::Drop, O::Drop},
         {O::Drop, O::Drop}},
        {"rp=1;lp=0",
         D::Outgoing,
         {O::Drop, O::Drop},
         {O::Drop, O::Drop},
         {O::Drop, O::Drop},
         {O::Drop, O::Drop}},
        {"ip=0;rp=1",
         D::Unknown,
         {O::Drop, O::Drop},
         {O::Drop, O::Drop},
         {O::Drop, O::Drop},
         {O::Drop, O::Drop}},
    };
    // The rule strings carry only the rule's data, not the path it belongs to. decide() checks
    // separately that the program rule is looked up under exactly this path.
    const QString program = t("/usr/lib/mail/bin/mailer");
    const auto withProgram = [&program](const QByteArray& name, int level, const QString& rules,
                                        O expected, D direction, bool known) {
        QTest::newRow(name.constData()) << false << level << "203.0.113.7"
                                        << "1025"
                                        << "139" << kEstablished << rules << "" << TrojanAnswer::No
                                        << expected << direction << (known ? program : QString());
    };
    for (const auto& r : programs) {
        // The "unknown" kind stores a blocking program rule but passes no program. decide() then
        // expects no program lookup at all, so reading that rule fails the row even if the outcome
        // is right.
        const struct {
            const char* name;
            const char* rule;
            const O* outcomes;
            bool known;
        } kinds[] = {{"blocked", "app=1", r.block, true},
                     {"allowed", "app=0", r.allow, true},
                     {"without rule", "", r.none, true},
                     {"unknown", "app=1", r.unknown, false}};
        for (const auto& kind : kinds) {
            for (int level = 1; level <= 2; ++level) {
                const QByteArray name = QByteArray(directionText(r.direction).toLatin1()) +
                                        ", rules \"" + r.rules + "\", program " + kind.name +
                                        " at level " + QByteArray::number(level);
                // Joins network and program rules, as in "ip=0;app=1". An empty half leaves a
                // stray ";", which parseRules skips.
                withProgram(name, level, t(r.rules) + t(";") + t(kind.rule),
                            kind.outcomes[level - 1], r.direction, kind.known);
            }
        }
    }
    // Level 3 reads no rule; a listener is never dropped; auto-accept comes first; a waiting
    // alert keeps no blocked program's connection from being dropped.
    withProgram("level 3, program blocked, port not listed", 3, t("app=1"), O::Accept, D::Incoming,
                true);
    QTest::newRow("level 3, program allowed, port listed")
        << false << 3 << "203.0.113.7"
        << "1025"
        << "139" << kEstablished << "app=0"
        << "" << TrojanAnswer::Yes << O::Alert << D::Incoming << program;
    QTest::newRow("listening, program blocked")
        << false << 1 << "0.0.0.0"
        << "0"
        << "139" << kListen << "app=1"
        << "" << TrojanAnswer::No << O::Accept << D::Incoming << program;
    QTest::newRow("auto-accept despite a blocked program")
        << true << 1 << "10.0.0.7"
        << "1025"
        << "139" << kEstablished << "app=1"
        << "" << TrojanAnswer::No << O::Accept << D::Incoming << program;
    // The waiting alert shares the address, yet the program is dropped: a blocking program rule is
    // applied before the queue can hold the connection back.
    QTest::newRow("alert on its address, program blocked")
        << false << 2 << "203.0.113.7"
        << "80"
        << "139" << kEstablished << "app=1"
        << "203.0.113.7,2000,3000" << TrojanAnswer::No << DP << D::Incoming << program;
    // An allowed program would be accepted at level 2 without the queue, as the table above shows
    // for empty network rules. HoldBack here means a waiting alert takes precedence over an allow
    // rule.
    QTest::newRow("alert on its address, program allowed")
        << false << 2 << "203.0.113.7"
        << "80"
        << "139" << kEstablished << "app=0"
        << "203.0.113.7,2000,3000" << TrojanAnswer::No << O::HoldBack << D::Incoming << program;
    QTest::newRow("full queue, program blocked")
        << false << 1 << "203.0.113.7"
        << "80"
        << "139" << kEstablished << "app=1"
        << "full" << TrojanAnswer::No << DP << D::Outgoing << program;

    // A process holds the socket, but its program cannot be known (another user's, not found,
    // run through the loader): at High it is asked about whatever its address and ports, at
    // Medium judged by them alone; block rules, listeners, auto-accept, a waiting alert and the
    // trojan list act on it as on any.
    const auto hidden = [](const char* name, int level, const char* rules, O expected,
                           D direction = D::Incoming, int state = kEstablished,
                           const char* queue = "", TrojanAnswer trojan = TrojanAnswer::No) {
        // "?" is a marker for decide(), which turns it into programUnknown with an empty path. An
        // empty program column means instead that no process holds the socket.
        QTest::newRow(name) << false << level << "203.0.113.7"
                            << "1025"
                            << "139" << state << rules << queue << trojan << expected << direction
                            << t("?");
    };
    // The same rules give Accept at level 1 when no process holds the socket, see the "unknown"
    // outcomes of "ip=0;lp=0" above. A process that holds it without a known program turns that
    // into Alert.
    hidden("unknown program, all allowed, at level 1", 1, "ip=0;lp=0", O::Alert);
    hidden("unknown program, all allowed outgoing, at level 1", 1, "ip=0;rp=0", O::Alert,
           D::Outgoing);
    // The app=0 in some of these rows is there to be left alone: with no known path there is no
    // name to look it up under, and any attempt is recorded as a wrong name.
    hidden("unknown program, both ports allowed, at level 1", 1, "ip=0;rp=0;lp=0;app=0", O::Alert,
           D::Unknown);
    hidden("unknown program, all allowed, at level 2", 2, "ip=0;lp=0", O::Accept);
    hidden("unknown program, no rules, at level 2", 2, "app=0", O::Alert);
    hidden("unknown program, address blocked, at level 1", 1, "ip=1;app=0", O::Drop);
    hidden("unknown program, service port blocked, at level 1", 1, "ip=0;lp=1", O::Drop);
    hidden("unknown program, listening, at level 1", 1, "", O::Accept, D::Incoming, kListen);
    hidden("unknown program, alert on its address, at level 1", 1, "ip=0;lp=0", O::HoldBack,
           D::Incoming, kEstablished, "203.0.113.7,2000,3000");
    hidden("unknown program, level 3, port not listed", 3, "", O::Accept);
    hidden("unknown program, level 3, port listed", 3, "ip=0;lp=0", O::Alert, D::Incoming,
           kEstablished, "", TrojanAnswer::Yes);
    QTest::newRow("unknown program, auto-accepted at level 1")
        << true << 1 << "10.0.0.7"
        << "1025"
        << "139" << kEstablished << ""
        << "" << TrojanAnswer::No << O::Accept << D::Incoming << t("?");
}

// Builds the inputs from one row, calls decideConnection once with recording lookups, then checks
// the outcome first and the lookups after it. A correct outcome reached by reading too much still
// fails.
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
    QFETCH(Direction, direction);
    QFETCH(QString, program);

    CheckInputs in;
    // The marker must not reach the code under test as a path, so it is turned into the flag and
    // the string is cleared before in.program is set.
    in.programUnknown = program == QLatin1String("?");
    if (in.programUnknown)
        program.clear();
    in.program = program;
    in.direction = direction;
    in.autoAccept = autoAccept;
    // A cast from int lets rows pass 0 and 4, values outside the three levels that check anything.
    in.level = SecurityLevel(level);
    in.RemA = RemA;
    in.RemP = RemP;
    in.LocP = LocP;
    in.state = state;

    AlertQueue alerts;
    fillQueue(alerts, queue);
    const QHash<QString, QString> data = parseRules(rules);
    // Only the address, the service ports and a known program are ever looked up.
    QHash<QString, QString> nameFor = {{kBlockIpKey, RemA}};
    if (!program.isEmpty())
        nameFor.insert(kBlockAppKey, program);
    QStringList servicePorts;
    if (remotePortIsService(direction)) {
        nameFor.insert(kBlockRpKey, RemP);
        servicePorts << RemP;
    }
    if (localPortIsService(direction)) {
        nameFor.insert(kBlockLpKey, LocP);
        servicePorts << LocP;
    }

    QHash<QString, int> ruleLookups;
    QStringList wrongNames;
    int trojanLookups = 0;
    // Answers by key alone and records a wrong name instead of failing on the spot: QtTest's check
    // macros return without a value, which a lambda returning a QString cannot do. A key without
    // data gives an empty string, meaning no rule.
    const RuleLookup rule = [&](const QString& key, const QString& name) {
        ++ruleLookups[key];
        if (!nameFor.contains(key) || nameFor.value(key) != name)
            wrongNames << key + QLatin1Char('/') + name;
        return data.value(key);
    };
    const TrojanLookup isTrojan = [&](const QString& port) {
        ++trojanLookups;
        if (!servicePorts.contains(port)) {
            wrongNames << QStringLiteral("trojan/") + port;
            // Besides being recorded, a question about a port that is not a service port is
            // answered Yes, which would also turn an expected Accept at level 3 into an Alert.
            return TrojanAnswer::Yes;
        }
        return trojan;
    };

    QCOMPARE(decideConnection(in, alerts, rule, isTrojan), expected);
    // Comparing with an empty list, rather than testing for emptiness, makes a failure report show
    // the recorded key and name.
    QCOMPARE(wrongNames, QStringList());

    // Each rule at most once, the trojan list only at level 3, nothing once the row is settled
    // before the level counts. Block rules are read before the alert queue.
    for (auto it = ruleLookups.cbegin(); it != ruleLookups.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(it.key()));
    // The program's rule is read last: not when an address or port rule drops.
    if (expected == CheckOutcome::Drop)
        QVERIFY(!ruleLookups.contains(kBlockAppKey));
    // Rows decided before any lookup is needed. Auto-accept counts only together with Accept: with
    // the option on but an address outside the local ranges, the expected Drop does require
    // reading a rule.
    const bool settledEarly = state == kListen ||
                              (autoAccept && expected == CheckOutcome::Accept) ||
                              (level == 3 && expected == CheckOutcome::HoldBack);
    if (settledEarly || level < 1 || level > 3) {
        QVERIFY(ruleLookups.isEmpty());
        QCOMPARE(trojanLookups, 0);
    } else if (level == 3) {
        QVERIFY(ruleLookups.isEmpty());
        // An incoming or outgoing connection has one service port and thus one lookup. With an
        // unknown direction one or two are allowed, since a first listed port already settles the
        // alert.
        QVERIFY(trojanLookups >= 1 && trojanLookups <= servicePorts.size());
    } else {
        QCOMPARE(trojanLookups, 0);
    }
}

namespace {

// "E 198.51.100.1:139>203.0.113.7:40011": a row in a state (L listening, D listening dual-stack
// on ::, S SYN_SENT, R SYN_RECV, E established), local end > remote end; IPv6 in brackets.
TcpRow parseRow(const QString& text)
{
    TcpRow row;
    const QChar kind = text.front();
    // Any letter other than L, D, S or R gives an established row. That includes the "H" rows of
    // held packets, which directions() parses here as well.
    row.state = kind == u'L' || kind == u'D' ? TcpListen
                : kind == u'S'               ? TcpSynSent
                : kind == u'R'               ? TcpSynReceived
                                             : TcpEstablished;
    const QStringList ends = text.mid(2).split(QLatin1Char('>'));
    for (int i = 0; i < ends.size(); ++i) {
        const QString& end = ends[i];
        // The last colon separates the port, because an IPv6 address has colons of its own:
        // "[2001:db8:1::1]:139" splits into the bracketed address and 139.
        const qsizetype colon = end.lastIndexOf(QLatin1Char(':'));
        QString address = end.left(colon);
        // Ports in a TcpRow are in network byte order, so the parsed number is converted; left in
        // host order, 139 would be a different port on a little-endian machine.
        const uint16_t port = htons(end.mid(colon + 1).toUShort());
        const bool v6 = address.startsWith(QLatin1Char('['));
        if (v6) {
            address = address.mid(1, address.size() - 2);
            row.family = IpFamily::IPv6;
            inet_pton(AF_INET6, qPrintable(address),
                      i == 0 ? row.localAddr6.data() : row.remoteAddr6.data());
        } else {
            inet_pton(AF_INET, qPrintable(address), i == 0 ? &row.localAddr : &row.remoteAddr);
        }
        (i == 0 ? row.localPort : row.remotePort) = port;
    }
    // A dual-stack listener is written with an IPv4 address, so its family is not set to IPv6
    // above. This flag alone sets it apart from a plain "L" row.
    row.mapped = kind == u'D';
    return row;
}

} // namespace

void TestConnectionCheck::directions_data()
{
    // Reads one after another, rows split by "|", reads by "/"; the directions of each read.
    QTest::addColumn<QString>("reads");
    // One word per table row, in row order, with the reads separated by "/". An "H" entry gets no
    // word, because it is reported to the tracker and is not part of the read.
    QTest::addColumn<QString>("expected");

    QTest::newRow("listener in the same read")
        << "L 198.51.100.1:139>0.0.0.0:0 | E 198.51.100.1:139>203.0.113.7:40011"
        << "n/a in";
    QTest::newRow("listener on the unspecified address")
        << "L 0.0.0.0:139>0.0.0.0:0 | E 198.51.100.1:139>203.0.113.7:40011"
        << "n/a in";
    // The listener's address does not cover the connection's, so it proves nothing about it. Port
    // 139 also lies outside the tracker's throwaway range, which leaves the direction unknown
    // rather than outgoing.
    QTest::newRow("listener on another address of the port")
        << "L 127.0.0.1:139>0.0.0.0:0 | E 198.51.100.1:139>203.0.113.7:40011"
        << "n/a ?";
    // The listener is missing from the second read, so "in" can come only from the tracker's
    // memory of the first. The third read shows that the answer persists.
    QTest::newRow("one-shot server: listener closed after accept")
        << "L 0.0.0.0:2115>0.0.0.0:0 / E 198.51.100.1:2115>203.0.113.7:39047 / "
           "E 198.51.100.1:2115>203.0.113.7:39047"
        << "n/a / in / in";
    // The empty third read ends the connection, and with it the memory of the listener. When port
    // 2115 appears again there is no evidence left, so the answer is "?" and not "in".
    QTest::newRow("closed listener forgotten once its connections end")
        << "L 0.0.0.0:2115>0.0.0.0:0 / E 198.51.100.1:2115>203.0.113.7:39047 / / "
           "E 198.51.100.1:2115>203.0.113.8:80"
        << "n/a / in / / ?";
    QTest::newRow("dual-stack listener takes IPv6, remembered")
        << "D 0.0.0.0:139>0.0.0.0:0 / E [2001:db8:1::1]:139>[2001:db8:2::7]:40011"
        << "n/a / in";
    QTest::newRow("IPv6 listener on ::")
        << "L [::]:139>[::]:0 | E [2001:db8:1::1]:139>[2001:db8:2::7]:40011"
        << "n/a in";
    QTest::newRow("throwaway local port is outgoing") << "E 198.51.100.1:40011>203.0.113.7:139"
                                                      << "out";
    QTest::newRow("fixed local port, no listener, is unknown")
        << "E 198.51.100.1:2115>203.0.113.7:39047"
        << "?";
    // Once established, a fixed local port without a listener would be unknown, as in the case
    // above. Here the SYN_SENT seen earlier keeps the connection outgoing.
    QTest::newRow("SYN_SENT from a fixed port stays outgoing")
        << "S 198.51.100.1:2115>203.0.113.7:80 / E 198.51.100.1:2115>203.0.113.7:80 / "
           "E 198.51.100.1:2115>203.0.113.7:80"
        << "out / out / out";
    // The last connection has the same local port but another peer, and is incoming. What is
    // remembered therefore belongs to the single connection and not to its port.
    QTest::newRow("SYN_SENT from a listening port (SO_REUSEPORT) is outgoing, and stays so")
        << "L 0.0.0.0:4001>0.0.0.0:0 | S 198.51.100.1:4001>203.0.113.7:443 / "
           "L 0.0.0.0:4001>0.0.0.0:0 | E 198.51.100.1:4001>203.0.113.7:443 | "
           "E 198.51.100.1:4001>203.0.113.8:50000"
        << "n/a out / n/a out in";
    QTest::newRow("SYN_SENT from a listening throwaway port stays outgoing")
        << "L 0.0.0.0:40123>0.0.0.0:0 | S 198.51.100.1:40123>203.0.113.7:443 / "
           "L 0.0.0.0:40123>0.0.0.0:0 | E 198.51.100.1:40123>203.0.113.7:443"
        << "n/a out / n/a out";
    // "H row": the firewall held that connection's SYN as it left, before this read.
    QTest::newRow("held outgoing SYN from a listening port: outgoing, and stays so")
        << "L 0.0.0.0:4001>0.0.0.0:0 | H 198.51.100.1:4001>203.0.113.7:443 | "
           "E 198.51.100.1:4001>203.0.113.7:443 / "
           "L 0.0.0.0:4001>0.0.0.0:0 | E 198.51.100.1:4001>203.0.113.7:443 | "
           "E 198.51.100.1:4001>203.0.113.8:50000"
        << "n/a out / n/a out in";
    // The noted connection is absent from the read that follows, so the note is dropped. One read
    // later the same ends are judged by the listener on 4001 and come out incoming.
    QTest::newRow("held connection the next read lacks is forgotten")
        << "L 0.0.0.0:4001>0.0.0.0:0 | H 198.51.100.1:4001>203.0.113.7:443 / "
           "L 0.0.0.0:4001>0.0.0.0:0 | E 198.51.100.1:4001>203.0.113.7:443"
        << "n/a / n/a in";
    QTest::newRow("SYN_RECV is incoming") << "R 198.51.100.1:2115>203.0.113.7:39047"
                                          << "in";
    QTest::newRow("same read twice gives the same directions")
        << "L 0.0.0.0:2115>0.0.0.0:0 / E 198.51.100.1:2115>203.0.113.7:1 / "
           "E 198.51.100.1:2115>203.0.113.7:1 / E 198.51.100.1:2115>203.0.113.7:1"
        << "n/a / in / in / in";
}

// Replays the reads of one row through one tracker and compares the directions as text.
void TestConnectionCheck::directions()
{
    QFETCH(QString, reads);
    QFETCH(QString, expected);

    // A fixed range keeps the outcome independent of the machine: 40011 counts as a throwaway
    // port, 2115 and 4001 do not.
    DirectionTracker tracker(PortRange{32768, 60999});
    QStringList seen;
    std::vector<Direction> directions;
    // Empty parts are kept here, unlike in the split by row, because an empty read is a real
    // event: it tells the tracker that all connections have ended.
    for (const QString& read : reads.split(QLatin1Char('/'))) {
        std::vector<TcpRow> rows;
        for (const QString& text : read.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
            // A read without rows is still a blank between two slashes and gets through the inner
            // split. Trimming empties it, and the isEmpty check below keeps it from becoming a
            // row.
            const QString row = text.trimmed();
            if (row.startsWith(u'H')) {
                // A held packet's row has no cookie; the table's rows have theirs.
                tracker.noteDialed(parseRow(row));
            } else if (!row.isEmpty()) {
                rows.push_back(parseRow(row));
                // The cookie comes from the text after the state letter, so "S a>b" and a later "E
                // a>b" count as the same socket. Setting the lowest bit keeps it from being zero.
                // The ends must be spelled identically in each read for this to hold.
                rows.back().cookie = qHash(row.mid(2)) | 1;
            }
        }
        // Called for empty reads too, and after the held packets of the same read have been noted,
        // so that the read can already use them.
        tracker.update(rows, directions);
        QStringList texts;
        for (Direction direction : directions)
            texts << directionText(direction);
        seen << texts.join(QLatin1Char(' '));
    }
    // An empty read leaves two blanks in a row between its slashes; simplified() reduces runs of
    // blanks on both sides, so only the words and their order are compared.
    QCOMPARE(seen.join(QStringLiteral(" / ")).simplified(), expected.simplified());
}

// The valid case uses 1024 to 2048, which differs from the fallback of 32768 to 60999, so it shows
// that the file was really read. A missing, reversed, too large or incomplete range gives the
// whole fallback, with no number of the file kept.
void TestConnectionCheck::ephemeralRange_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");

    QTest::newRow("as the kernel writes it") << QByteArray("1024\t2048\n") << 1024 << 2048;
    QTest::newRow("no file") << QByteArray() << 32768 << 60999;
    QTest::newRow("reversed") << QByteArray("2048\t1024\n") << 32768 << 60999;
    QTest::newRow("beyond a port") << QByteArray("1024\t70000\n") << 32768 << 60999;
    QTest::newRow("one number") << QByteArray("1024\n") << 32768 << 60999;
}

void TestConnectionCheck::ephemeralRange()
{
    QFETCH(QByteArray, file);
    QFETCH(int, first);
    QFETCH(int, last);

    QTemporaryDir proc;
    QVERIFY(proc.isValid());
    // An empty value means that no file and no folders are created, so this row covers a missing
    // file and not an empty one.
    if (!file.isEmpty()) {
        QVERIFY(QDir(proc.path()).mkpath(QStringLiteral("sys/net/ipv4")));
        // Declared inside this block on purpose: its destructor flushes and closes the file before
        // ofSystem reads it. In a wider scope the bytes could still sit in the buffer.
        QFile out(proc.filePath(QStringLiteral("sys/net/ipv4/ip_local_port_range")));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file);
    }
    const PortRange range = PortRange::ofSystem(proc.path());
    // The columns are int, and QCOMPARE wants the same type on both sides, hence the conversions.
    QCOMPARE(int(range.first), first);
    QCOMPARE(int(range.last), last);
}

// These tests need no application object or event loop. The moc output is included after this line
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(TestConnectionCheck)
#include "test_connectioncheck.moc"
