/*
 * Drives the options window through its own widgets and checks what it shows against what lands in
 * the hive and the log file. Unless a test uses a TestProgram, it builds one chain: a Program,
 * which is a folder with a hive, a Firewall over its context, and a frmOptions over that Firewall.
 * It then clicks, types or writes to the store and reads the result from both ends, with items()
 * for the lists and option() or stored() for the hive. A second Registry on the same path plays
 * another process, and a second Firewall on the same context plays a restart. The rule lists stay
 * empty until showTab(0), so tests that want rules in them call it first.
 */
#include "TestProgram.h"
#include "TestSupport.h"
#include "core/AppContext.h"
#include "core/EventLog.h"
#include "core/Firewall.h"
#include "core/modNetstat.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"
#include "gui/LogModel.h"
#include "gui/MessageBox.h"
#include "gui/frmOptions.h"
#include "gui/modGeneral.h"

#include <QFontMetricsF>
#include <QHeaderView>
#include <QStyle>
#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTreeView>
#include <sched.h>
#include <sys/mount.h>

using namespace varnhold;

namespace {

// A program folder with its own hive, as the program runs with it.
struct Program {
    // With no path given, the hive lives in this object's own temporary folder. A caller that
    // needs a certain file system passes a path, as the full-disk test does; the member folder is
    // then still made but holds nothing.
    explicit Program(const QString& folderPath = QString())
        : folderPath_(folderPath.isEmpty() ? folder.path() : folderPath),
          hive(folderPath_ + QStringLiteral("/registry.db")), ctx{folderPath_, &hive, nullptr}
    {
    }
    // The order of these members matters, since C++ initialises them as declared: folder must
    // exist before folderPath_ takes its path, the hive is opened from folderPath_, and ctx keeps
    // the address of hive. Destruction runs the other way, so the hive goes before the folder that
    // holds its file.
    test::ProgramFolder folder;
    QString folderPath_;
    Registry hive;
    AppContext ctx;

    // Reads one value of the options key as text, the way the tests compare settings. Use stored()
    // instead where a missing value must be told from an empty one, because only that returns an
    // optional.
    QString option(const char* name)
    {
        return GetRegValue(hive, HKEY_LOCAL_MACHINE, kOptionsKey, QLatin1String(name));
    }
    // Returns nullopt when the key holds no such value, which is how tests prove that a rule was
    // deleted and not merely switched from "1" to "0".
    std::optional<QString> stored(const QString& key, const QString& name)
    {
        return hive.value(key, name).data;
    }
    QString logPath() const { return ctx.file(QStringLiteral("QRXlog.log")); }
};

// The entries of a rule list, each as the rule's name and kind: "203.0.113.7 block".
QStringList items(const QTreeView* list)
{
    // The name is read through RuleNameRole and not from the displayed text, since a rule with an
    // empty name is displayed as "(empty)". Here it comes out as " block". The order of the result
    // is the order of the model's rows, so comparing lists also checks sorting, and a filter in
    // force limits what is returned.
    QStringList texts;
    const QAbstractItemModel* model = list->model();
    for (int i = 0; i < model->rowCount(); ++i)
        texts << model->index(i, frmOptions::RuleName).data(frmOptions::RuleNameRole).toString() +
                     QLatin1Char(' ') + model->index(i, frmOptions::RuleKind).data().toString();
    return texts;
}

// Selects the entry of a rule list for `name`.
void choose(QTreeView* list, const QString& name)
{
    // Looks the name up by its stored form, so the rule with an empty name can be chosen too, and
    // makes the entry both current and selected, as a click would. A failing check returns from
    // this helper only; the calling test runs on, already marked as failed.
    const QAbstractItemModel* model = list->model();
    for (int i = 0; i < model->rowCount(); ++i) {
        const QModelIndex index = model->index(i, frmOptions::RuleName);
        if (index.data(frmOptions::RuleNameRole).toString() == name)
            list->setCurrentIndex(index);
    }
    QVERIFY2(list->currentIndex().isValid(), qPrintable(name));
}

int rows(const QTreeView* list)
{
    return list->model()->rowCount();
}

// Adds up the rows of all four lists as shown. Tests use it to prove that a change reached one
// list and no other, as when one accepted entry must leave the total at 1. An active filter lowers
// the count.
int ruleCount(const frmOptions& options)
{
    return rows(options.lstIP) + rows(options.lstRemP) + rows(options.lstLocP) +
           rows(options.lstApp);
}

// The width a cell needs for `text`, as the font measures it, with the item's margins.
int neededWidth(const QTableView* view, const QString& text)
{
    // Qt's own item delegate leaves the focus frame margin plus one pixel on each side of a text.
    // The advance can be a fraction and is rounded up: with a margin of 3, a text 61.2 pixels wide
    // needs 62 + 6 = 68. Rounding down could cut the last letter.
    const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    return int(std::ceil(QFontMetricsF(view->font()).horizontalAdvance(text))) + 2 * margin;
}

// The expected wording for each slider position, kept apart from the window's own code so that a
// changed text fails a test. Position 1 is high and 2 is medium; the default branch serves
// position 3, low.
QString levelDescription(int position)
{
    switch (position) {
    case 1:
        return QStringLiteral(
            "Every connection whose address or service port is not allowed by a rule raises an "
            "alert. Only needed when an intruder is believed to be on the system.");
    case 2:
        return QStringLiteral(
            "An alert is raised only when neither the address nor the service port has a rule. "
            "Recommended for most systems.");
    default:
        return QStringLiteral("All connections are let through: block rules are not applied. An "
                              "alert is raised only for a connection on a port known to be used "
                              "by trojans.");
    }
}

// Brings every tab page that holds `control` to the front, so the control is laid out.
void bringToFront(QWidget* control)
{
    // Tab widgets nest here, so each ancestor of the control is tried as a possible page. Take
    // lstIP: the climb first meets its page in SSTab2 and selects it, then goes on up to the page
    // of SSTab1 that holds SSTab2 and selects that as well.
    for (QWidget* child = control; child && child->parentWidget(); child = child->parentWidget()) {
        // A page is not a direct child of its QTabWidget, which keeps pages in an inner stack,
        // hence the walk up to the nearest tab widget. There indexOf gives -1 for a widget that is
        // not itself a page, and nothing is switched. The break leaves outer tab widgets to later
        // steps of the climb.
        for (QWidget* up = child->parentWidget(); up; up = up->parentWidget()) {
            if (auto* tabs = qobject_cast<QTabWidget*>(up)) {
                const int index = tabs->indexOf(child);
                if (index >= 0)
                    tabs->setCurrentIndex(index);
                break;
            }
        }
    }
}

} // namespace

// Every test makes its own hive and window, so the tests can run alone or in any order. What they
// share is the small tree of files below, made once in initTestCase() and only read afterwards, by
// the rows of addChecksTheText_data().
class TestOptions : public QObject {
    Q_OBJECT

    // Programs' files as the Program tab meets them: bin/prog, a file; bin/link, a link to it;
    // bin/folder; alias, a link to bin; later, a link to not-yet/tool, which does not exist.
    QTemporaryDir programs_;
    // The folder of the programs with its own links followed, as the kernel names it.
    QString programsPath_;

private slots:
    void initTestCase();
    // Runs after each test and each data row, also after a failed one, so an answer set for a
    // message box that never opened does not reach the next test.
    void cleanup() { MessageBox::clearNextAnswer(); }
    void firstRunDefaults();
    void storedOptionsAreShown();
    void checkBoxWritesItsValue_data();
    void checkBoxWritesItsValue();
    void sliderSetsTheLevel_data();
    void sliderSetsTheLevel();
    void badStoredLevelLoadsAsMedium_data();
    void badStoredLevelLoadsAsMedium();
    void addChecksTheText_data();
    void addChecksTheText();
    void enterAdds();
    void ipTabStoresAddressesAsConnectionsNameThem_data();
    void ipTabStoresAddressesAsConnectionsNameThem();
    void logShowsIpv6AddressesWhole();
    void logColumnsFitTheirTexts();
    void sameTextTwiceIsOneRule();
    void blockAddedOnThePageActsAtOnce();
    void removeWithNothingSelectedDoesNothing();
    void listsShowBothKindsRemoveAndToggleEither();
    void blockListsFollowTheRuleStore();
    void optionControlsFollowTheStoredOptions();
    void noAnswerControlsStoreTheHoldOptions();
    void growsWithTheWindow();
    void clearLog();
    void closeHides();
    void layout_data();
    void layout();
    void ruleThatCannotBeStoredIsNotShown();
    void bigListsFollowChangesByRows();
};

void TestOptions::initTestCase()
{
    QVERIFY(programs_.isValid());
    const QDir dir(programs_.path());
    QVERIFY(dir.mkpath(QStringLiteral("bin/folder")));
    QFile file(dir.filePath(QStringLiteral("bin/prog")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // The file stands for a program, so its owner may execute it; the permissions it was created
    // with are kept besides.
    QVERIFY(file.setPermissions(file.permissions() | QFile::ExeOwner));
    // The link's text is the bare name "prog", which the system resolves from the folder the link
    // lies in, so it leads to bin/prog wherever the temporary folder is. The next link, alias,
    // works the same way from the top folder.
    QVERIFY(QFile::link(QStringLiteral("prog"), dir.filePath(QStringLiteral("bin/link"))));
    QVERIFY(QFile::link(QStringLiteral("bin"), dir.filePath(QStringLiteral("alias"))));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("not-yet/tool")),
                        dir.filePath(QStringLiteral("later"))));
    // The temporary folder may itself be reached through a link. Expected paths are therefore
    // built from this resolved form, while rows about links type the unresolved one. It needs the
    // folder to exist, since canonicalFilePath() returns an empty string otherwise, and that is
    // what the check after it catches.
    programsPath_ = QFileInfo(programs_.path()).canonicalFilePath();
    QVERIFY(!programsPath_.isEmpty());
}

void TestOptions::firstRunDefaults()
{
    Program program;
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    QVERIFY(options.isHidden());
    // With an empty hive the two warnings are on and auto-accept is off. The boxes for the
    // warnings store the opposite of what they show, so the ticked ones are found as "0" further
    // down.
    QCOMPARE(options.Check1->checkState(), Qt::Unchecked);
    QCOMPARE(options.Check2->checkState(), Qt::Checked);
    QCOMPARE(options.Check3->checkState(), Qt::Checked);
    QVERIFY(!options.autoAccept());
    QCOMPARE(options.level(), SecurityLevel::Medium);
    QCOMPARE(options.lblTitle->text(), QStringLiteral("Medium Security"));
    QCOMPARE(options.lblDes->text(), levelDescription(2));
    // Building the window is enough to write these three defaults; no control was touched. The
    // value for auto-accept is the exception and stays absent, which is why it is checked for
    // nullopt and not for "0".
    QCOMPARE(program.option("warnsys"), QStringLiteral("0"));
    QCOMPARE(program.option("warnexit"), QStringLiteral("0"));
    QCOMPARE(program.option("seclvl"), QStringLiteral("2"));
    QCOMPARE(program.stored(kOptionsKey, QStringLiteral("subnet")), std::nullopt);
    QVERIFY(options.txtAdd->text().isEmpty());
    // Loads the rule lists, so that the zero which follows is the count of a list that was read
    // and not of one still waiting to be filled.
    options.showTab(0);
    QCOMPARE(ruleCount(options), 0);
}

void TestOptions::storedOptionsAreShown()
{
    Program program;
    // Each value differs from its default, so a window that ignored the hive would fail here. They
    // are stored before the window is built because it reads them while it is constructed. The
    // "yes" is neither of the two values the box itself writes.
    SaveRegValue(program.hive, HKEY_LOCAL_MACHINE, kOptionsKey, "subnet", "1");
    SaveRegValue(program.hive, HKEY_LOCAL_MACHINE, kOptionsKey, "warnsys", "1");
    SaveRegValue(program.hive, HKEY_LOCAL_MACHINE, kOptionsKey, "warnexit", "yes");
    SaveRegValue(program.hive, HKEY_LOCAL_MACHINE, kOptionsKey, "seclvl", "3");
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    QVERIFY(options.autoAccept());
    QCOMPARE(options.Check2->checkState(), Qt::Unchecked);
    // Anything but "1" asks for the warning, and the load writes the ticked box back.
    QCOMPARE(options.Check3->checkState(), Qt::Checked);
    QCOMPARE(options.level(), SecurityLevel::Low);
    QCOMPARE(program.option("subnet"), QStringLiteral("1"));
    QCOMPARE(program.option("warnsys"), QStringLiteral("1"));
    QCOMPARE(program.option("warnexit"), QStringLiteral("0"));
    QCOMPARE(program.option("seclvl"), QStringLiteral("3"));
}

// The last two columns spell out the polarity. Auto-accept stores "1" when ticked, but both
// warnings store "0" when ticked and "1" when not, so a row copied with the wrong pair would turn
// a warning off when the user asks for it.
void TestOptions::checkBoxWritesItsValue_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("whenTicked");
    QTest::addColumn<QString>("whenNot");
    QTest::newRow("auto accept") << "Check1"
                                 << "subnet"
                                 << "1"
                                 << "0";
    QTest::newRow("tray warning") << "Check2"
                                  << "warnsys"
                                  << "0"
                                  << "1";
    QTest::newRow("exit warning") << "Check3"
                                  << "warnexit"
                                  << "0"
                                  << "1";
}

void TestOptions::checkBoxWritesItsValue()
{
    QFETCH(QString, box);
    QFETCH(QString, value);
    QFETCH(QString, whenTicked);
    QFETCH(QString, whenNot);
    Program program;
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    auto* check = options.findChild<QCheckBox*>(box);
    QVERIFY(check);
    // Two clicks cover both states whichever one the box starts in: Check1 goes on and off again,
    // the two warnings go off and on again. The hive is read after each click because the value is
    // stored at once, with no button to confirm it.
    for (int i = 0; i < 2; ++i) {
        check->click();
        QCOMPARE(program.option(qPrintable(value)), check->isChecked() ? whenTicked : whenNot);
    }
    QCOMPARE(options.autoAccept(), options.Check1->isChecked());
}

// Medium has no row, since it is where a new window already stands: setting a slider to the value
// it has emits no change, so nothing would be tested.
void TestOptions::sliderSetsTheLevel_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("title");
    QTest::newRow("high") << 1 << "High Security";
    QTest::newRow("low") << 3 << "Low Security";
}

void TestOptions::sliderSetsTheLevel()
{
    QFETCH(int, position);
    QFETCH(QString, title);
    Program program;
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    options.Slider1->setValue(position);
    // The slider's position, the number in the hive and the value of SecurityLevel are one and the
    // same number, so the cast needs no table. Changing the order of the enum would change what
    // stored settings mean.
    QCOMPARE(options.level(), SecurityLevel(position));
    QCOMPARE(options.lblTitle->text(), title);
    QCOMPARE(options.lblDes->text(), levelDescription(position));
    QCOMPARE(program.option("seclvl"), QString::number(position));

    // Position 1 is at the top, and the Up key moves the handle up.
    options.show();
    QVERIFY(QTest::qWaitForWindowExposed(&options));
    // A click that sets the slider where it lands (the middle button in Qt's styles).
    const QSize size = options.Slider1->size();
    // One pixel below the top edge lands on position 1, and the click further down, two pixels
    // short of the full height, lands on position 3. Together they pin the direction of the
    // slider: the strictest level is at the top.
    QTest::mouseClick(options.Slider1, Qt::MiddleButton, {}, QPoint(size.width() / 2, 1));
    QCOMPARE(options.level(), SecurityLevel::High);
    QTest::mouseClick(options.Slider1, Qt::MiddleButton, {},
                      QPoint(size.width() / 2, size.height() - 2));
    QCOMPARE(options.level(), SecurityLevel::Low);
    QCOMPARE(program.option("seclvl"), QStringLiteral("3"));
    // The key is tried from the middle, so that a step the right way, from 2 to 1, and a step the
    // wrong way, to 3, give different results. From either end one of the two would be no move at
    // all.
    options.Slider1->setValue(2);
    QTest::keyClick(options.Slider1, Qt::Key_Up);
    QCOMPARE(options.level(), SecurityLevel::High);
    QCOMPARE(program.option("seclvl"), QStringLiteral("1"));
}

// Each text is one that a lenient reader might let through: "2.5" could be cut to 2, " 3" could be
// trimmed to 3, and 7 and 0 are numbers outside 1 to 3. Only the exact texts of the three
// positions count as a level.
void TestOptions::badStoredLevelLoadsAsMedium_data()
{
    QTest::addColumn<QString>("stored");
    QTest::newRow("out of range") << "7";
    QTest::newRow("zero") << "0";
    QTest::newRow("not a number") << "abc";
    QTest::newRow("fraction") << "2.5";
    QTest::newRow("spaced") << " 3";
    QTest::newRow("empty") << "";
}

void TestOptions::badStoredLevelLoadsAsMedium()
{
    QFETCH(QString, stored);
    Program program;
    SaveRegValue(program.hive, HKEY_LOCAL_MACHINE, kOptionsKey, "seclvl", stored);
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    QCOMPARE(options.level(), SecurityLevel::Medium);
    QCOMPARE(options.lblTitle->text(), QStringLiteral("Medium Security"));
    // The fallback is also written back, so the bad text is gone from the hive after the first
    // load and a later start finds a valid level.
    QCOMPARE(program.option("seclvl"), QStringLiteral("2"));
}

void TestOptions::addChecksTheText_data()
{
    QTest::addColumn<int>("tab");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored"); // null: refused
    QTest::addColumn<QString>("line");   // what the line above the box says; empty: nothing
    QTest::addColumn<bool>("chosen");    // chosen with "browse" rather than typed
    // Builds a row for the address and port tabs, whose problem line follows from the other
    // arguments: nothing when the entry is accepted, a text with "address" on tab 0, and one with
    // "port" on tabs 1 and 2. The prefix keeps row names apart, since both port tabs use the same
    // ones.
    const auto row = [](int tab, const char* name, const QString& typed, const char* stored) {
        const QByteArray prefix = tab == 0 ? "ip: " : tab == 1 ? "remote port: " : "local port: ";
        const QString line = stored     ? QString()
                             : tab == 0 ? QStringLiteral("address")
                                        : QStringLiteral("port");
        // A refusal is passed on as a null QString and not as an empty one, because the test
        // decides with isNull() which outcome to expect.
        QTest::newRow(prefix + name)
            << tab << typed << (stored ? QString::fromLatin1(stored) : QString()) << line << false;
    };
    row(0, "IPv4", "203.0.113.7", "203.0.113.7");
    // Stored in lower case with the longest run of zero groups shortened: the written-out 0 and
    // the groups behind "::" are one run, so 2001:DB8:2:0::7 becomes 2001:db8:2::7. Without one
    // fixed form the same address could be given several rules.
    row(0, "IPv6 stored canonical", "2001:DB8:2:0::7", "2001:db8:2::7");
    // An IPv4 address wrapped in IPv6 is stored as the plain IPv4 text, so it is the same rule as
    // the row for IPv4 above.
    row(0, "IPv4-mapped IPv6", "::ffff:203.0.113.7", "203.0.113.7");
    row(0, "loopback", "::1", "::1");
    row(0, "words", "not an ip", nullptr);
    row(0, "empty", "", nullptr);
    // Spaces are not trimmed away but refused, here and for ports, so what is stored is never
    // something other than what the user can see in the box.
    row(0, "leading space", " 203.0.113.7", nullptr);
    row(0, "trailing space", "203.0.113.7 ", nullptr);
    row(0, "three parts", "203.0.113", nullptr);
    row(0, "part over 255", "203.0.113.256", nullptr);
    // A leading zero is refused in an address, where some readers take such a part as octal, but
    // accepted for a port, where "0080" has one meaning and is stored as "80".
    row(0, "leading zero", "203.0.113.07", nullptr);
    row(0, "a network", "203.0.113.0/24", nullptr);
    row(0, "bad IPv6 digit", "2001:db8::g", nullptr);
    row(0, "empty scope", "fe80::7%", nullptr);
    for (int tab : {1, 2}) {
        row(tab, "plain", "80", "80");
        // The accepted range is 1 to 65535 with both ends included. The rows for 0 and 65536 lie
        // one step outside it on either side, and "99999" has the right number of digits but is
        // still too large.
        row(tab, "lowest", "1", "1");
        row(tab, "highest", "65535", "65535");
        row(tab, "leading zeros", "0080", "80");
        row(tab, "zero", "0", nullptr);
        row(tab, "over the range", "65536", nullptr);
        row(tab, "far over", "99999", nullptr);
        // "1e3", "+22" and "8.0" are numbers to a general number parser, so these rows fail if one
        // is used where only plain digits are meant.
        row(tab, "exponent", "1e3", nullptr);
        row(tab, "leading space", " 22", nullptr);
        row(tab, "trailing space", "22 ", nullptr);
        row(tab, "sign", "+22", nullptr);
        row(tab, "negative", "-1", nullptr);
        row(tab, "decimals", "8.0", nullptr);
        row(tab, "letters", "http", nullptr);
        row(tab, "empty", "", nullptr);
        // These are the Arabic-Indic digits for 80. Unicode classes them as digits, so a check by
        // character class would let them in, while only 0 to 9 are wanted.
        row(tab, "other digits", QStringLiteral("\u0668\u0660"), nullptr);
    }
    // A program is named by the file the kernel reports for it: links followed, and the line
    // says so; one not installed yet may be named as well.
    const QString dir = programs_.path();
    const QString real = programsPath_;
    // Builds a row for the Program tab, index 3. Unlike the helper above it takes the expected
    // line outright, since an accepted path can have a remark as well. An empty line means that no
    // remark may appear.
    const auto program = [](const char* name, const QString& typed, const QString& stored,
                            const char* line, bool chosen = false) {
        QTest::newRow(QByteArray("program: ") + name)
            << 3 << typed << stored << QString::fromLatin1(line) << chosen;
    };
    // Typed in its resolved form already, so it is stored unchanged and no remark is due. With the
    // unresolved folder the remark about the stored path could appear wherever the temporary
    // folder lies behind a link.
    program("a file", real + QStringLiteral("/bin/prog"), real + QStringLiteral("/bin/prog"), "");
    program("chosen", real + QStringLiteral("/bin/prog"), real + QStringLiteral("/bin/prog"), "",
            true);
    // Doubled slashes, "." and a closing slash are tidied without a remark, as they name the same
    // file without any link in between. The line speaks up only where the stored path leads
    // somewhere the user did not type.
    program("repeated slashes, \".\" and a trailing slash", real + QStringLiteral("//bin/./prog/"),
            real + QStringLiteral("/bin/prog"), "");
    program("a link", dir + QStringLiteral("/bin/link"), real + QStringLiteral("/bin/prog"),
            "Stored as");
    program("a link, chosen", dir + QStringLiteral("/bin/link"), real + QStringLiteral("/bin/prog"),
            "Stored as", true);
    program("a link on the way", dir + QStringLiteral("/alias/prog"),
            real + QStringLiteral("/bin/prog"), "Stored as");
    program("not installed yet", real + QStringLiteral("/bin/tool"),
            real + QStringLiteral("/bin/tool"), "No such file yet");
    // Only the part that exists can be resolved: alias leads to bin, and the rest, new/tool, is
    // put behind it unchanged. The rule then already has the path the program will have once it is
    // installed.
    program("not installed yet, behind a link", dir + QStringLiteral("/alias/new/tool"),
            real + QStringLiteral("/bin/new/tool"), "Stored as");
    // The link exists but its target does not. The rule has to name the target, not-yet/tool,
    // because that is the path a program started through the link would have.
    program("a link to a file not there yet", dir + QStringLiteral("/later"),
            real + QStringLiteral("/not-yet/tool"), "No such file yet");
    program("relative", QStringLiteral("bin/curl"), QString(), "full path");
    program("relative to here", QStringLiteral("./prog"), QString(), "full path");
    program("empty", QString(), QString(), "full path");
    // Refused although the path leads to a file that exists, so this row shows that ".." is turned
    // down as such and not because the lookup failed. The chosen variant gets no exception for
    // coming from a file dialog.
    program("\"..\"", dir + QStringLiteral("/bin/../bin/prog"), QString(), "\"..\"");
    program("\"..\" chosen", dir + QStringLiteral("/bin/folder/../prog"), QString(), "\"..\"",
            true);
    program("the root alone", QStringLiteral("/"), QString(), "Not a program's path");
    program("a tab", real + QStringLiteral("/bin/pr\tog"), QString(), "control character");
    // Reached through a link on purpose: the folder check has to look at what the path leads to
    // and not at its text.
    program("a folder", dir + QStringLiteral("/alias/folder"), QString(), "folder");
}

void TestOptions::addChecksTheText()
{
    QFETCH(int, tab);
    QFETCH(QString, typed);
    QFETCH(QString, stored);
    QFETCH(QString, line);
    QFETCH(bool, chosen);
    Program program;
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    options.showTab(0);
    QSignalSpy problems(&options, &frmOptions::problem);
    // Both arrays are indexed by the tab number of the data row, so their order must be that of
    // the pages of SSTab2: address, remote port, local port, program. A new page needs an entry at
    // the same place in each.
    const QString keys[] = {kBlockIpKey, kBlockRpKey, kBlockLpKey, kBlockAppKey};
    QTreeView* const lists[] = {options.lstIP, options.lstRemP, options.lstLocP, options.lstApp};
    options.SSTab2->setCurrentIndex(tab);
    // A program's file can be chosen on the Program tab alone.
    QCOMPARE(options.cmdBrowse->isEnabled(), tab == 3);
    if (chosen) {
        // Stands in for the file dialog, which would block the test. The lambda holds a reference
        // to typed, which is fine since the click calls it before the test ends. Browsing adds the
        // path by itself: no click on "add" follows, yet the rule is expected in the hive.
        options.askForProgram = [&typed] { return typed; };
        options.cmdBrowse->click();
    } else {
        options.txtAdd->setText(typed);
        options.Command2->click();
    }
    // Accepted means three things together: a blocking value "1" in the key of this tab, one entry
    // in the matching list and an empty box ready for the next entry. The lookup is by the stored
    // form, so it also fails when the raw text was saved.
    if (!stored.isNull()) {
        QCOMPARE(program.stored(keys[tab], stored), QStringLiteral("1"));
        QCOMPARE(items(lists[tab]), QStringList{stored + QStringLiteral(" block")});
        QVERIFY(options.txtAdd->text().isEmpty());
    } else {
        // Refused, and the reason is next to the box; the text stays to be mended.
        QVERIFY(program.hive.values(keys[tab]).data.empty());
        QCOMPARE(options.txtAdd->text(), typed);
        QVERIFY(!options.lblAddProblem->text().isEmpty());
    }
    // The expected line is only a fragment and may be part of a longer sentence; an empty one asks
    // for no text at all. This covers accepted entries too, as a followed link is reported while
    // the rule is stored.
    QVERIFY2(line.isEmpty() ? options.lblAddProblem->text().isEmpty()
                            : options.lblAddProblem->text().contains(line),
             qPrintable(options.lblAddProblem->text()));
    // The total over all lists shows that the entry went to no other tab. The spy must stay empty
    // even for refusals: bad input is answered next to the box, and the signal is for rules that
    // could not be stored.
    QCOMPARE(ruleCount(options), stored.isNull() ? 0 : 1);
    QCOMPARE(problems.count(), 0);
}

void TestOptions::enterAdds()
{
    Program program;
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    options.showTab(0);
    QVERIFY(QTest::qWaitForWindowExposed(&options));
    options.txtAdd->setFocus();
    // The page is switched after the box got the focus, and the rule must go to the page in front
    // when Enter is pressed, here the local ports. The box is shared by all four pages.
    options.SSTab2->setCurrentIndex(2);
    QTest::keyClicks(options.txtAdd, QStringLiteral("139"));
    QTest::keyClick(options.txtAdd, Qt::Key_Return);
    QCOMPARE(program.stored(kBlockLpKey, QStringLiteral("139")), QStringLiteral("1"));
    QCOMPARE(items(options.lstLocP), QStringList{"139 block"});
    QVERIFY(options.txtAdd->text().isEmpty());

    // A refusal by Enter says why; typing on, or another tab, takes the reason away.
    QTest::keyClicks(options.txtAdd, QStringLiteral("13a"));
    // Enter on the number pad is a key of its own in Qt, so it is tried here while Return was used
    // above. The text "13a" is refused for its letter.
    QTest::keyClick(options.txtAdd, Qt::Key_Enter);
    QVERIFY(!options.lblAddProblem->text().isEmpty());
    QVERIFY(options.lblAddProblem->isVisible());
    // One more letter makes it "13ab", still no port, but the reason vanishes as soon as the text
    // changes. Return then brings it back, so that the change of page below has something to
    // clear.
    QTest::keyClick(options.txtAdd, Qt::Key_B);
    QVERIFY(options.lblAddProblem->text().isEmpty());
    QTest::keyClick(options.txtAdd, Qt::Key_Return);
    QVERIFY(!options.lblAddProblem->text().isEmpty());
    options.SSTab2->setCurrentIndex(0);
    QVERIFY(options.lblAddProblem->text().isEmpty());
    // None of the refused attempts left a rule behind; the one for port 139 is the total.
    QCOMPARE(ruleCount(options), 1);
}

void TestOptions::ipTabStoresAddressesAsConnectionsNameThem_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("ipv6"); // names an IPv6 connection's remote address
    // Takes plain literals, so that each row shows the typed and the stored form side by side. The
    // last argument is false where the stored text is an IPv4 one, and the test then leaves out
    // its comparison with an IPv6 connection.
    const auto row = [](const char* name, const char* typed, const char* stored, bool ipv6) {
        QTest::newRow(name) << QString::fromLatin1(typed) << QString::fromLatin1(stored) << ipv6;
    };
    row("loopback", "::1", "::1", true);
    row("unspecified", "::", "::", true);
    row("canonical", "2001:db8:2::7", "2001:db8:2::7", true);
    row("upper case, zero group written out", "2001:DB8:2:0::7", "2001:db8:2::7", true);
    // Written out, the groups are 2001, db8, 0, 0, 1, 0, 0, 1: two zero runs of equal length. The
    // first is shortened and the second stays, giving 2001:db8::1:0:0:1. Shortening the other one
    // would name the same address by a text that no connection uses.
    row("leading zeros, first of two longest zero runs", "2001:0db8:0000:0000:0001:0000:0000:0001",
        "2001:db8::1:0:0:1", true);
    // Here the runs are two and three groups long, so the later one is shortened and the first is
    // written out as 0:0.
    row("the longer zero run, not the first", "2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::", true);
    // Seven groups are typed, so "::" stands for a single zero. A lone zero group is written as 0,
    // which makes the stored text longer than the typed one.
    row("one zero group is not compressed", "2001:db8::1:1:1:1:1", "2001:db8:0:1:1:1:1:1", true);
    // The scope names a network interface and is no part of the address, so it is dropped along
    // with the capital letters.
    row("link-local with a scope", "FE80::7%veth0", "fe80::7", true);
    row("IPv4-mapped", "::FFFF:203.0.113.7", "203.0.113.7", false);
    row("IPv4 as typed", "203.0.113.7", "203.0.113.7", false);
}

void TestOptions::ipTabStoresAddressesAsConnectionsNameThem()
{
    QFETCH(QString, typed);
    QFETCH(QString, stored);
    QFETCH(bool, ipv6);
    Program program;
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    options.showTab(0);
    options.SSTab2->setCurrentIndex(0);
    options.txtAdd->setText(typed);
    options.Command2->click();
    QCOMPARE(items(options.lstIP), QStringList{stored + QStringLiteral(" block")});
    // The store is read as well as the list, and must hold one value whose name is the expected
    // text, since matching compares that name with the one made from a connection.
    const auto values = program.hive.values(kBlockIpKey).data;
    QCOMPARE(values.size(), std::size_t(1));
    QCOMPARE(values.front().first, stored);

    // A connection from the address is named exactly so, and the rule matches it.
    if (ipv6) {
        // The scope is cut off first, because the row is built from an address alone:
        // "FE80::7%veth0" is passed as "FE80::7". The typed spelling is used and not the stored
        // one, so that both sides reach the common form independently.
        const QByteArray address = typed.section(QLatin1Char('%'), 0, 0).toLatin1();
        const TcpRow row = test::makeRow(TcpEstablished, "2001:db8:1::1", 139, address, 1025);
        QCOMPARE(row.family, IpFamily::IPv6);
        QCOMPARE(RemoteIPText(row), stored);
    }
}

void TestOptions::logShowsIpv6AddressesWhole()
{
    Program program;
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    options.show();
    options.showTab(1);
    // Eight groups of four digits with nothing to shorten: 39 characters, as long as the text of a
    // plain IPv6 address can get.
    const QString longest = QStringLiteral("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe");
    QVERIFY(options.AddLogEntry(longest, "1025", "139", "blocked ip"));
    QCOMPARE(options.logModel()->text(0, 1), longest);
    // Qt's own measure of the text asks for no more than the column has.
    const auto fits = [](QTableView* view) {
        const int width = view->columnWidth(1);
        view->resizeColumnToContents(1);
        return width >= view->columnWidth(1);
    };
    QVERIFY(fits(options.lstLog));

    // And so after a start that reads it back from the file.
    Firewall restartedCore(program.ctx);
    frmOptions restarted(restartedCore);
    restarted.show();
    restarted.showTab(1);
    QCOMPARE(restarted.LoadLog(), 1);
    QVERIFY(fits(restarted.lstLog));
}

void TestOptions::logColumnsFitTheirTexts()
{
    Program program;
    // Records as the log file holds them, the longest texts not in the first row.
    const QStringList records[] = {
        {"1:02:03 AM-1/2/2004", "203.0.113.7", "1025", "139", "blocked ip"},
        {"10:29:09 PM-12/13/2003", "2001:db8:2::7", "65535", "139",
         "failed to disconnect connection (no block)"},
        {"9:59:59 AM-10/31/2025", "198.51.100.2", "443", "65000", "allowed connection"}};
    {
        // Written straight to the file, since AddLogEntry() takes no timestamp and these records
        // need certain ones. Going through logRecordLine() keeps the format the same as the one
        // the program reads.
        QFile file(program.logPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        for (const QStringList& r : records)
            file.write(logRecordLine(r[0], r[1], r[2], r[3], r[4]));
    }
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    // The log is loaded before the page is first shown, so the widths have to be right on the
    // first showing without a later change to set them off.
    QCOMPARE(options.LoadLog(), 3);
    options.showTab(1);
    QVERIFY(QTest::qWaitForWindowExposed(&options));
    QTableView* view = options.lstLog;
    // Checks one record against every column: each must be wide enough for the text as the font
    // measures it and for its heading with the room the header asks for. A column with short
    // values, such as a port, is held open by its heading.
    const auto checkWhole = [&](const QStringList& record) {
        for (int column = 0; column < 5; ++column) {
            const int width = view->columnWidth(column);
            QVERIFY2(width >= neededWidth(view, record[column]), qPrintable(record[column]));
            QVERIFY2(width >= view->horizontalHeader()->sectionSizeHint(column),
                     qPrintable(QString::number(column)));
        }
    };
    for (const QStringList& record : records)
        checkWhole(record);
    // Qt's own measure of every column asks for no more than it has.
    for (int column = 0; column < 5; ++column) {
        const int width = view->columnWidth(column);
        view->resizeColumnToContents(column);
        QVERIFY2(width >= view->columnWidth(column), qPrintable(QString::number(column)));
        // Puts back the width the window had chosen, since the measuring call changed it. The
        // checks further down are about the window's own widths and would otherwise see Qt's.
        view->setColumnWidth(column, width);
    }

    // A row added later widens what it needs to.
    const QString longer = QStringLiteral("allowed connection, with a much longer info text than before");
    QVERIFY(options.AddLogEntry("2001:db8:ffff:ffff:ffff:ffff:ffff:7", "1025", "139", longer));
    const int row = options.logModel()->rowCount() - 1;
    // The new row is last. Its texts are read back from the model, because the timestamp is made
    // when the entry is added and the test cannot know it beforehand.
    QStringList added;
    for (int column = 0; column < 5; ++column)
        added << options.logModel()->text(row, column);
    checkWhole(added);

    // Wider than its texts, the view gives the rest to the last column, and takes it back.
    const auto others = [&] {
        int sum = 0;
        for (int column = 0; column < 4; ++column)
            sum += view->columnWidth(column);
        return sum;
    };
    // Taken after the long text was added, so it is the width that text calls for. The last check
    // expects the column to return to exactly this and not to shrink to fit the smaller window.
    const int infoNeeds = view->columnWidth(4);
    options.resize(options.width() + 600, options.height());
    QCoreApplication::processEvents();
    // Equality means that the columns fill the view with neither a gap on the right nor anything
    // to scroll, and the next line shows that the last column took the extra space.
    QCOMPARE(others() + view->columnWidth(4), view->viewport()->width());
    QVERIFY(view->columnWidth(4) > infoNeeds);
    options.resize(options.minimumSize());
    QCoreApplication::processEvents();
    QCOMPARE(view->columnWidth(4), infoNeeds);
}

void TestOptions::growsWithTheWindow()
{
    Program program;
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    options.showTab(0);
    QVERIFY(QTest::qWaitForWindowExposed(&options));
    // Gives a control's place as seen from a named ancestor and not from its direct parent, so the
    // numbers stay comparable whatever boxes or layouts lie between the two.
    const auto placeIn = [](QWidget* control, const char* container) {
        QWidget* box = control->window()->findChild<QWidget*>(QLatin1String(container));
        return QRect(control->mapTo(box, QPoint(0, 0)), control->size());
    };
    // What a control is expected to do when the window grows, as two small bit sets. A value of 3
    // means both directions and 0 means none: the "browse" button has moves 3 and grows 0, so it
    // keeps its size and stays in the lower right, while txtAdd gets wider and moves down.
    struct Control {
        QWidget* widget;
        const char* container;
        int grows;  // 1 wider, 2 taller
        int moves;  // 1 right, 2 down
        QRect before;
    };
    std::vector<Control> controls = {
        {options.SSTab1, "frmOptions", 3, 0, {}}, {options.lstIP, "SSTab2", 3, 0, {}},
        {options.txtFilter, "SSTab1", 0, 2, {}},  {options.lblAddProblem, "SSTab1", 1, 2, {}},
        {options.txtAdd, "SSTab1", 1, 2, {}},     {options.Command3, "SSTab1", 0, 2, {}},
        {options.cmdToggle, "SSTab1", 0, 2, {}},  {options.cmdBrowse, "SSTab1", 0, 3, {}},
        {options.lstApp, "SSTab2", 3, 0, {}},     {options.Command2, "SSTab1", 0, 3, {}},
        {options.lstLog, "SSTab1", 3, 0, {}},     {options.Command1, "SSTab1", 0, 3, {}},
        {options.Check1, "SSTab1", 1, 0, {}}};
    // A page that is not in front may not have been laid out at the new size, so each control's
    // pages are brought forward and pending layout events handled before measuring. The outer tab
    // widget is taken by its own geometry, since its container is the window itself and a search
    // among the window's children would not find that.
    const auto measure = [&](Control& control) {
        bringToFront(control.widget);
        QCoreApplication::processEvents();
        return control.widget == options.SSTab1 ? options.SSTab1->geometry()
                                                 : placeIn(control.widget, control.container);
    };
    // All places are noted before the window changes size. Measuring switches pages, which must
    // not shift anything, and the later pass goes through the same steps.
    for (Control& control : controls)
        control.before = measure(control);
    // The Block page from the top: the rule tabs, the filter and its problem line, then
    // "remove", "block/allow", the add box, "browse" and "add" from left to right.
    const auto inPage = [&](QWidget* control) { return placeIn(control, "SSTab1"); };
    QVERIFY(inPage(options.SSTab2).bottom() < inPage(options.txtFilter).top());
    QVERIFY(inPage(options.txtFilter).bottom() < inPage(options.Command3).top());
    QVERIFY(inPage(options.lblAddProblem).bottom() < inPage(options.txtAdd).top());
    QVERIFY(inPage(options.Command3).right() < inPage(options.cmdToggle).left());
    QVERIFY(inPage(options.cmdToggle).right() < inPage(options.txtAdd).left());
    QVERIFY(inPage(options.txtAdd).right() < inPage(options.cmdBrowse).left());
    QVERIFY(inPage(options.cmdBrowse).right() < inPage(options.Command2).left());

    // Width and height grow by different amounts, so a control that followed the wrong direction
    // would be off by 40 pixels and not pass by chance.
    const QSize grown(160, 120);
    options.resize(options.size() + grown);
    for (Control& control : controls) {
        const QRect after = measure(control);
        const QString name = control.widget->objectName();
        // The differences must match to the pixel. A button that widens by a few pixels fails just
        // like a list that does not widen at all, and so does a control that drifts because extra
        // space was shared out between neighbours.
        QCOMPARE(after.width() - control.before.width(), control.grows & 1 ? grown.width() : 0);
        QCOMPARE(after.height() - control.before.height(),
                 control.grows & 2 ? grown.height() : 0);
        QVERIFY2(after.topLeft() - control.before.topLeft() ==
                     QPoint(control.moves & 1 ? grown.width() : 0,
                            control.moves & 2 ? grown.height() : 0),
                 qPrintable(name));
    }

    // It cannot be made smaller than it opens.
    options.resize(100, 100);
    QCOMPARE(options.size(), options.minimumSize());
}

// A block added or turned on here drops the connections it blocks at once, as an answer's does;
// the page's rules name no connection, so no line claims them.
void TestOptions::blockAddedOnThePageActsAtOnce()
{
    test::TestProgram f;
    // Both addresses start with an allowing rule, "0", so the refresh below lets the connections
    // stand and the list of dropped ones is empty when the page is first used.
    QVERIFY(f.main.firewall().rules().set(kBlockIpKey, QStringLiteral("203.0.113.7"), "0"));
    QVERIFY(f.main.firewall().rules().set(kBlockIpKey, QStringLiteral("203.0.113.8"), "0"));
    const TcpRow first = test::makeRow(TcpEstablished, "198.51.100.1", 41544, "203.0.113.7", 80);
    const TcpRow second = test::makeRow(TcpEstablished, "198.51.100.1", 41545, "203.0.113.8", 80);
    f.table.rows = {first, second};
    f.main.RefreshTable(true);
    QVERIFY(f.table.dropped.empty());
    // Built over the firewall of the TestProgram, which works on the fake connection table in f.
    // That is what lets a click on the page show up in f.table.dropped.
    frmOptions options(f.main.firewall());
    options.showTab(0);

    choose(options.lstIP, QStringLiteral("203.0.113.7"));
    options.cmdToggle->click();
    QCOMPARE(f.table.dropped, std::vector<TcpRow>{first});
    // The fake table does not forget a connection by itself. Left in, the first one would still
    // match its rule at the next change and could be dropped a second time, and the list compared
    // below would then be longer.
    f.table.rows = {second}; // the dropped connection is gone
    // This address already has an allowing rule. Adding it on the page turns that into a blocking
    // one, which has to act at once just like the toggle above.
    options.txtAdd->setText(QStringLiteral("203.0.113.8"));
    options.Command2->click();
    QCOMPARE(f.table.dropped, (std::vector<TcpRow>{first, second}));
    // Removing a block drops nothing more.
    f.table.rows.clear();
    choose(options.lstIP, QStringLiteral("203.0.113.8"));
    options.Command3->click();
    QCOMPARE(f.table.dropped.size(), std::size_t(2));
    QStringList infos;
    // Takes the last field of each log line. The split is at line feeds alone, so the carriage
    // return stays at the end of the field, and the empty piece behind the final line is skipped.
    // Two drops must give two such texts, and the removal none.
    for (const QByteArray& line : f.log().split('\n'))
        if (!line.isEmpty())
            infos << QString::fromUtf8(line).section(QLatin1Char(','), -1);
    QCOMPARE(infos, QStringList(2, QStringLiteral("\"disconnected blocked connection\"\r")));
}

void TestOptions::sameTextTwiceIsOneRule()
{
    Program program;
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    options.showTab(0);
    options.SSTab2->setCurrentIndex(1);
    // The second pass stores the same name with the same value. It is accepted, not refused, and
    // must leave the list and the hive with one entry, since the name is what identifies a rule.
    for (int i = 0; i < 2; ++i) {
        options.txtAdd->setText(QStringLiteral("8080"));
        options.Command2->click();
    }
    // The list shows the store: one rule, one entry.
    QCOMPARE(items(options.lstRemP), QStringList{"8080 block"});
    QCOMPARE(program.hive.values(kBlockRpKey).data.size(), std::size_t(1));

    choose(options.lstRemP, QStringLiteral("8080"));
    options.Command3->click();
    // The rule is gone, not turned into an allowing one.
    QCOMPARE(program.stored(kBlockRpKey, QStringLiteral("8080")), std::nullopt);
    QCOMPARE(rows(options.lstRemP), 0);
}

void TestOptions::removeWithNothingSelectedDoesNothing()
{
    Program program;
    SaveRegValue(program.hive, HKEY_LOCAL_MACHINE, kBlockLpKey, "139", "1");
    SaveRegValue(program.hive, HKEY_LOCAL_MACHINE, kBlockLpKey, "445", "0");
    SaveRegValue(program.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.7", "1");
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    options.showTab(0);
    options.SSTab2->setCurrentIndex(2);
    QCOMPARE(rows(options.lstLocP), 2);
    // Without a selection both buttons must leave the rules alone; falling back to the first row
    // would delete or flip the rule for port 139. One blocking and one allowing rule are there so
    // that either kind of damage would show.
    options.lstLocP->clearSelection();
    options.Command3->click();
    options.cmdToggle->click();
    QCOMPARE(rows(options.lstLocP), 2);
    QCOMPARE(program.stored(kBlockLpKey, QStringLiteral("139")), QStringLiteral("1"));
    QCOMPARE(program.stored(kBlockLpKey, QStringLiteral("445")), QStringLiteral("0"));

    // A selection on another tab's list is not the one in front.
    choose(options.lstIP, QStringLiteral("203.0.113.7"));
    options.Command3->click();
    options.cmdToggle->click();
    QCOMPARE(ruleCount(options), 3);
    QCOMPARE(program.stored(kBlockIpKey, QStringLiteral("203.0.113.7")), QStringLiteral("1"));
}

void TestOptions::listsShowBothKindsRemoveAndToggleEither()
{
    Program program;
    // Writes straight to the hive before the window exists, so the values reach the lists by the
    // first load and can include ones that the page itself would refuse. A failed write is
    // recorded here, at its cause.
    const auto rule = [&](const QString& key, const char* name, const char* data) {
        QVERIFY(SaveRegValue(program.hive, HKEY_LOCAL_MACHINE, key, name, data));
    };
    rule(kBlockIpKey, "203.0.113.7", "1");
    rule(kBlockIpKey, "198.51.100.2", "0");
    // The trailing space makes the data neither "1" nor "0", so the value appears in no list. It
    // is checked once more after the removals, since the page must not tidy up what it does not
    // understand.
    rule(kBlockIpKey, "198.51.100.3", "1 "); // no rule: neither blocks nor allows
    rule(kBlockIpKey, "2001:db8:2::7", "1");
    rule(kBlockRpKey, "443", "0");
    rule(kBlockRpKey, "1025", "1");
    rule(kBlockLpKey, "139", "1");
    rule(kBlockLpKey, "", "1"); // the key's default value, from an older version
    rule(kBlockAppKey, "/usr/lib/thunderbird/thunderbird", "0");
    rule(kBlockAppKey, "/usr/bin/telnet.netkit", "1");
    rule(kBlockAppKey, "/usr/bin/nc.openbsd", "1");
    // Names are shown as stored, a leading byte order mark and characters past U+FFFF too.
    const QString marked = QStringLiteral(u"\ufeff8080");
    // One character stored as two UTF-16 units. Together with the marked name it would reveal a
    // path that drops or splits such characters between hive and list.
    const QString wide = QStringLiteral(u"\U0001D7DC");
    QVERIFY(SaveRegValue(program.hive, HKEY_LOCAL_MACHINE, kBlockRpKey, marked, "1"));
    QVERIFY(SaveRegValue(program.hive, HKEY_LOCAL_MACHINE, kBlockRpKey, wide, "0"));
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    options.showTab(0);
    // Block rules first, then allow rules, each in the store's order (by name).
    QCOMPARE(items(options.lstIP),
             (QStringList{"2001:db8:2::7 block", "203.0.113.7 block", "198.51.100.2 allow"}));
    QCOMPARE(items(options.lstRemP),
             (QStringList{"1025 block", marked + " block", "443 allow", wide + " allow"}));
    options.SSTab2->setCurrentIndex(1);
    // The name looks like plain 8080 on screen. Removing it works only if the name reaches the
    // store with the mark still in front, otherwise the deletion would miss it.
    choose(options.lstRemP, marked);
    options.Command3->click();
    QCOMPARE(program.stored(kBlockRpKey, marked), std::nullopt);
    QCOMPARE(items(options.lstLocP), (QStringList{" block", "139 block"}));
    QCOMPARE(items(options.lstApp),
             (QStringList{"/usr/bin/nc.openbsd block", "/usr/bin/telnet.netkit block",
                          "/usr/lib/thunderbird/thunderbird allow"}));
    QCOMPARE(options.lstApp->model()->headerData(frmOptions::RuleName, Qt::Horizontal).toString(),
             QStringLiteral("Program"));
    // The display text gives the user something to see and click for a rule without a name, while
    // the name role stays empty, so that removing it addresses the right value.
    QCOMPARE(options.lstLocP->model()->index(0, frmOptions::RuleName).data().toString(),
             QStringLiteral("(empty)"));
    QCOMPARE(options.lstIP->model()->headerData(frmOptions::RuleKind, Qt::Horizontal).toString(), QStringLiteral("Rule"));

    // Removing deletes the rule of the entry chosen, whichever its kind.
    const struct {
        // One removal on each page, mixed over both kinds. The port page entry with the empty name
        // is among them, as an empty name could be mistaken for no selection.
        int tab;
        QTreeView* list;
        const QString& key;
        QString name;
    } removals[] = {{0, options.lstIP, kBlockIpKey, QStringLiteral("198.51.100.2")},
                    {1, options.lstRemP, kBlockRpKey, QStringLiteral("1025")},
                    {2, options.lstLocP, kBlockLpKey, QString()},
                    {3, options.lstApp, kBlockAppKey, QStringLiteral("/usr/bin/nc.openbsd")}};
    for (const auto& removal : removals) {
        options.SSTab2->setCurrentIndex(removal.tab);
        choose(removal.list, removal.name);
        options.Command3->click();
        QCOMPARE(program.stored(removal.key, removal.name), std::nullopt);
    }
    QCOMPARE(items(options.lstIP), (QStringList{"2001:db8:2::7 block", "203.0.113.7 block"}));
    QCOMPARE(items(options.lstRemP), (QStringList{"443 allow", wide + " allow"}));
    QCOMPARE(items(options.lstLocP), QStringList{"139 block"});
    QCOMPARE(items(options.lstApp), (QStringList{"/usr/bin/telnet.netkit block",
                                                 "/usr/lib/thunderbird/thunderbird allow"}));
    QCOMPARE(program.stored(kBlockIpKey, QStringLiteral("198.51.100.3")), QStringLiteral("1 "));

    // "block/allow" turns the chosen rule into the other kind; it moves to its place among
    // them and stays chosen, so a second click turns it back.
    const struct {
        // The rows are run in order and build on each other and on the removals above. In the last
        // two, the first turns the thunderbird rule to block, and the second then expects to find
        // it there while the telnet rule moves below it.
        int tab;
        QTreeView* list;
        const QString& key;
        QString name;
        QStringList toggled;
    } toggles[] = {
        {0,
         options.lstIP,
         kBlockIpKey,
         QStringLiteral("2001:db8:2::7"),
         {"203.0.113.7 block", "2001:db8:2::7 allow"}},
        {1, options.lstRemP, kBlockRpKey, QStringLiteral("443"), {"443 block", wide + " allow"}},
        {3,
         options.lstApp,
         kBlockAppKey,
         QStringLiteral("/usr/lib/thunderbird/thunderbird"),
         {"/usr/bin/telnet.netkit block", "/usr/lib/thunderbird/thunderbird block"}},
        {3,
         options.lstApp,
         kBlockAppKey,
         QStringLiteral("/usr/bin/telnet.netkit"),
         {"/usr/lib/thunderbird/thunderbird block", "/usr/bin/telnet.netkit allow"}}};
    for (const auto& toggle : toggles) {
        options.SSTab2->setCurrentIndex(toggle.tab);
        choose(toggle.list, toggle.name);
        // Dereferencing is fine here because choose() has just found the rule in a list that shows
        // the store. The expected value is the opposite of this one, so the table need not say
        // which way each toggle goes.
        const QString before = *program.stored(toggle.key, toggle.name);
        options.cmdToggle->click();
        QCOMPARE(program.stored(toggle.key, toggle.name),
                 before == u"1" ? QStringLiteral("0") : QStringLiteral("1"));
        QCOMPARE(items(toggle.list), toggle.toggled);
        // Turning a rule moves it to another row, so the choice has to follow the name and not the
        // row number. If it stayed on the row, the next click would flip a neighbour.
        QCOMPARE(toggle.list->currentIndex().data(frmOptions::RuleNameRole).toString(),
                 toggle.name);
    }
    // The program page is still in front with the telnet rule chosen, so this click turns back the
    // last toggle and nothing else.
    options.cmdToggle->click();
    QCOMPARE(items(options.lstApp), (QStringList{"/usr/bin/telnet.netkit block",
                                                 "/usr/lib/thunderbird/thunderbird block"}));
    // Only the rule chosen on the tab in front changed.
    QCOMPARE(items(options.lstLocP), QStringList{"139 block"});
}

void TestOptions::blockListsFollowTheRuleStore()
{
    Program program;
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    options.showTab(0);
    QCOMPARE(rows(options.lstIP), 0);

    // A rule from an alert or the connection menu goes through the same store.
    QVERIFY(optionsCore.rules().set(kBlockIpKey, QStringLiteral("203.0.113.7"), "1"));
    QCOMPARE(items(options.lstIP), QStringList{"203.0.113.7 block"});
    QVERIFY(optionsCore.rules().set(kBlockRpKey, QStringLiteral("1025"), "0"));
    QCOMPARE(items(options.lstRemP), QStringList{"1025 allow"});

    // Another process's rule shows once the firewall notices the hive changed.
    {
        // A second Registry on the same file writes past the objects under test. The scope ends it
        // before the check, so that its change is complete and nothing of it stays open.
        Registry outside(program.hive.path());
        QVERIFY(outside.setValue(kBlockLpKey, QStringLiteral("139"), QStringLiteral("1")));
    }
    // Hands over the current revision of the hive, from which the store can tell that somebody
    // else wrote to it. Until this call the outside rule is not expected in the list.
    optionsCore.rules().noticeOutsideChanges(program.hive.revision());
    QCOMPARE(items(options.lstLocP), QStringList{"139 block"});

    // So does a program's rule, stored by an alert's answer or by another process.
    QVERIFY(optionsCore.rules().set(kBlockAppKey, QStringLiteral("/usr/bin/mailer"), "0"));
    QCOMPARE(items(options.lstApp), QStringList{"/usr/bin/mailer allow"});
    {
        Registry outside(program.hive.path());
        // Changes the kind of a rule that is already shown, and the write after it adds a new one.
        // Both must come through a single notice, and the changed rule has to move from allow to
        // block without appearing twice.
        QVERIFY(
            outside.setValue(kBlockAppKey, QStringLiteral("/usr/bin/mailer"), QStringLiteral("1")));
        QVERIFY(
            outside.setValue(kBlockAppKey, QStringLiteral("/usr/bin/curl"), QStringLiteral("1")));
    }
    optionsCore.rules().noticeOutsideChanges(program.hive.revision());
    QCOMPARE(items(options.lstApp), (QStringList{"/usr/bin/curl block", "/usr/bin/mailer block"}));
    // The filter box finds programs as it finds addresses and ports.
    QTest::keyClicks(options.txtFilter, QStringLiteral("MAIL"));
    QCOMPARE(items(options.lstApp), QStringList{"/usr/bin/mailer block"});
    options.txtFilter->clear();

    // The chosen entry stays chosen when the list is filled again.
    choose(options.lstIP, QStringLiteral("203.0.113.7"));
    QVERIFY(optionsCore.rules().set(kBlockIpKey, QStringLiteral("198.51.100.2"), "0"));
    QCOMPARE(options.lstIP->currentIndex().data().toString(),
             QStringLiteral("203.0.113.7"));

    // Removing on the page leaves the rest as it was.
    options.SSTab2->setCurrentIndex(0);
    options.Command3->click();
    QCOMPARE(items(options.lstIP), QStringList{"198.51.100.2 allow"});
    QCOMPARE(items(options.lstLocP), QStringList{"139 block"});
    QCOMPARE(rows(options.lstApp), 2);
}

void TestOptions::optionControlsFollowTheStoredOptions()
{
    Program program;
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    QCOMPARE(options.Slider1->value(), 2);

    // Options another process stored show once the firewall notices the hive changed, and
    // showing them stores nothing.
    {
        Registry outside(program.hive.path());
        QVERIFY(outside.setValue(kOptionsKey, QStringLiteral("seclvl"), QStringLiteral("3")));
        QVERIFY(outside.setValue(kOptionsKey, QStringLiteral("subnet"), QStringLiteral("1")));
        QVERIFY(outside.setValue(kOptionsKey, QStringLiteral("warnsys"), QStringLiteral("1")));
        QVERIFY(outside.setValue(kOptionsKey, QStringLiteral("warnexit"), QStringLiteral("1")));
    }
    // Read after the outside writes, so that any later difference would come from the window
    // itself. Setting a slider or a box by program emits the same change signals as a user does,
    // and storing in response would write the values back.
    const quint64 revision = program.hive.revision();
    // Reads the options again from the hive and brings the controls up to date, all five that this
    // test looks at. The hive's revision must be the same afterwards.
    optionsCore.settings().reload();
    QCOMPARE(options.Slider1->value(), 3);
    QCOMPARE(options.lblTitle->text(), QStringLiteral("Low Security"));
    QCOMPARE(options.lblDes->text(), levelDescription(3));
    QCOMPARE(options.Check1->checkState(), Qt::Checked);
    QCOMPARE(options.Check2->checkState(), Qt::Unchecked);
    QCOMPARE(options.Check3->checkState(), Qt::Unchecked);
    QCOMPARE(program.hive.revision(), revision);

    // The controls still store what the user changes.
    options.Check2->click();
    QCOMPARE(program.option("warnsys"), QStringLiteral("0"));
    options.Slider1->setValue(1);
    QCOMPARE(program.option("seclvl"), QStringLiteral("1"));
    QCOMPARE(optionsCore.settings().level(), SecurityLevel::High);
}

void TestOptions::noAnswerControlsStoreTheHoldOptions()
{
    // "When no answer comes": the defaults shown, a change stored, another writer's shown.
    Program program;
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    auto* time = options.findChild<QSpinBox*>(QStringLiteral("spnHoldTime"));
    auto* action = options.findChild<QComboBox*>(QStringLiteral("cboHoldAction"));
    QVERIFY(time && action);
    // The hive has no value for either control yet, so these are the defaults: 30 seconds and
    // refusal. The limits belong to the spin box, which keeps the user from entering a time below
    // 1 or above 100.
    QCOMPARE(time->value(), 30);
    QCOMPARE(time->minimum(), 1);
    QCOMPARE(time->maximum(), 100);
    QCOMPARE(action->currentText(), QStringLiteral("refuse the connection"));
    time->setValue(7);
    action->setCurrentIndex(1);
    // Both controls store at once. Index 0 of the list is refusal and stores "0", index 1 allows
    // and stores "1", and the settings object must agree with the hive without a reload.
    QCOMPARE(program.option("holdtime"), QStringLiteral("7"));
    QCOMPARE(program.option("holdallow"), QStringLiteral("1"));
    QCOMPARE(optionsCore.settings().holdSeconds(), 7);
    QVERIFY(optionsCore.settings().holdAllows());
    {
        Registry outside(program.hive.path());
        // The upper limit is used as the new time, so this also shows that the value at the edge
        // is taken as it is. Both values differ from what the controls show at this point.
        QVERIFY(outside.setValue(kOptionsKey, QStringLiteral("holdtime"), QStringLiteral("100")));
        QVERIFY(outside.setValue(kOptionsKey, QStringLiteral("holdallow"), QStringLiteral("0")));
    }
    optionsCore.settings().reload();
    QCOMPARE(time->value(), 100);
    QCOMPARE(action->currentIndex(), 0);
}

void TestOptions::clearLog()
{
    Program program;
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    QSignalSpy problems(&optionsCore, &Firewall::notice);
    QVERIFY(options.AddLogEntry("203.0.113.7", "1025", "139", "blocked ip"));
    QVERIFY(options.AddLogEntry("203.0.113.8", "1026", "139", "allowed connection"));
    // Reads the log once before anything is cleared, in a lambda that is called on the spot so the
    // result can be const. If the file cannot be opened the array is empty, which the check after
    // it reports.
    const QByteArray before = [&] {
        QFile file(program.logPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    QVERIFY(!before.isEmpty());

    // The answer has to be set before the click, because the click asks the question and waits for
    // its result before it returns.
    MessageBox::setNextAnswer(QMessageBox::No);
    options.Command1->click();
    QVERIFY(MessageBox::lastQuestion());
    QCOMPARE(MessageBox::lastQuestion()->title, QStringLiteral("Clear log"));
    QCOMPARE(MessageBox::lastQuestion()->icon, QMessageBox::Question);
    QCOMPARE(MessageBox::lastQuestion()->buttons, QMessageBox::Yes | QMessageBox::No);
    // Return alone never deletes the log.
    QCOMPARE(MessageBox::lastQuestion()->defaultButton, QMessageBox::No);
    QCOMPARE(MessageBox::lastQuestion()->text,
             QStringLiteral("Firewall logs may be needed to report intruders and to prosecute "
                            "them.\n\nClear the log?"));
    QCOMPARE(options.logModel()->rowCount(), 2);
    // Declining must leave both sides alone: the two rows on the page and every byte in the file.
    QCOMPARE(QFileInfo(program.logPath()).size(), before.size());

    MessageBox::setNextAnswer(QMessageBox::Yes);
    options.Command1->click();
    QCOMPARE(options.logModel()->rowCount(), 0);
    // The file is emptied, not deleted. The separate check for its existence is needed because
    // QFileInfo gives a size of 0 for a missing file too.
    QVERIFY(QFileInfo::exists(program.logPath()));
    QCOMPARE(QFileInfo(program.logPath()).size(), 0);

    // The next entry is the file's first line.
    QVERIFY(options.AddLogEntry("203.0.113.9", "1027", "139", "blocked all"));
    // Reading the file back through a fresh window shows that the new entry was written at its
    // beginning. Had the writer kept its old position, the record would sit behind a gap.
    Firewall restartedCore(program.ctx);
    frmOptions restarted(restartedCore);
    QCOMPARE(restarted.LoadLog(), 1);
    QCOMPARE(restarted.logModel()->text(0, 1), QStringLiteral("203.0.113.9"));

    // Clearing with no log file leaves an empty one.
    QVERIFY(QFile::remove(program.logPath()));
    MessageBox::setNextAnswer(QMessageBox::Yes);
    options.Command1->click();
    QCOMPARE(QFileInfo(program.logPath()).size(), 0);
    QCOMPARE(problems.count(), 0);
}

void TestOptions::closeHides()
{
    Program program;
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    options.showTab(1);
    QVERIFY(QTest::qWaitForWindowExposed(&options));
    QCOMPARE(options.SSTab1->currentIndex(), 1);
    options.Check1->click();
    // close() returns false because the window does not accept being closed and hides itself
    // instead. The object and its controls live on, and showTab() can bring it back.
    QVERIFY(!options.close());
    QVERIFY(options.isHidden());
    // Its controls keep their state for the connection check.
    QVERIFY(options.autoAccept());
    QCOMPARE(options.level(), SecurityLevel::Medium);
    options.showTab(2);
    QVERIFY(options.isVisible());
    QCOMPARE(options.SSTab1->currentIndex(), 2);
    QVERIFY(options.Check1->isChecked());
}

void TestOptions::layout_data()
{
    // Controls are looked up by object name, so these names are part of what is tested. An empty
    // caption means that the text is not compared, as for lists, boxes and labels whose content
    // changes.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("container");
    QTest::addColumn<QString>("caption");
    QTest::newRow("SSTab2") << "SSTab2"
                            << "SSTab1"
                            << "";
    for (const char* list : {"lstIP", "lstRemP", "lstLocP", "lstApp"})
        QTest::newRow(list) << list << "SSTab2"
                            << "";
    QTest::newRow("txtFilter") << "txtFilter"
                               << "SSTab1"
                               << "";
    QTest::newRow("lblAddProblem") << "lblAddProblem"
                                   << "SSTab1"
                                   << "";
    QTest::newRow("Command3") << "Command3"
                              << "SSTab1"
                              << "remove";
    QTest::newRow("cmdToggle") << "cmdToggle"
                               << "SSTab1"
                               << "block/allow";
    QTest::newRow("cmdBrowse") << "cmdBrowse"
                               << "SSTab1"
                               << "browse\u2026";
    QTest::newRow("txtAdd") << "txtAdd"
                            << "SSTab1"
                            << "";
    QTest::newRow("Command2") << "Command2"
                              << "SSTab1"
                              << "add";
    QTest::newRow("lstLog") << "lstLog"
                            << "SSTab1"
                            << "";
    QTest::newRow("Command1") << "Command1"
                              << "SSTab1"
                              << "Clear log";
    QTest::newRow("Picture1") << "Picture1"
                              << "SSTab1"
                              << "";
    QTest::newRow("Check1") << "Check1"
                            << "SSTab1"
                            << "Auto-accept local network traffic (192.168.0.0/16, 10.0.0.0/8, "
                               "fe80::/10 and fc00::/7)";
    QTest::newRow("Check2") << "Check2"
                            << "SSTab1"
                            << "Warn when Varnhold Firewall is put in the system tray";
    QTest::newRow("Check3") << "Check3"
                            << "SSTab1"
                            << "Warn when Varnhold Firewall is exiting";
    QTest::newRow("Frame1") << "Frame1"
                            << "SSTab1"
                            << "Security level";
    // These five sit in the frame for the security level and not directly on the page, so their
    // container is the frame and they have to fit inside that.
    for (const char* control : {"Slider1", "Image1", "lblDes", "Picture2", "lblTitle"})
        QTest::newRow(control) << control << "Frame1"
                               << "";
}

void TestOptions::layout()
{
    QFETCH(QString, name);
    QFETCH(QString, container);
    QFETCH(QString, caption);
    Program program;
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    QCOMPARE(options.windowTitle(), QStringLiteral("Varnhold Firewall - Options"));
    // It opens at its laid-out size or, where its texts need more room, larger; no smaller.
    QVERIFY(options.minimumWidth() >= 449 && options.minimumHeight() >= 356);
    QVERIFY(options.width() >= options.minimumWidth());
    QVERIFY(options.height() >= options.minimumHeight());
    QVERIFY(options.maximumWidth() > options.width() && options.maximumHeight() > options.height());
    QVERIFY(options.windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(options.windowFlags() & Qt::WindowMaximizeButtonHint);
    // A dialog: a window of the main window's, with no taskbar entry of its own.
    QCOMPARE(options.windowType(), Qt::Dialog);
    QCOMPARE(options.SSTab1->count(), 3);
    QCOMPARE(options.SSTab1->tabText(0), QStringLiteral("Block"));
    QCOMPARE(options.SSTab1->tabText(1), QStringLiteral("Log"));
    QCOMPARE(options.SSTab1->tabText(2), QStringLiteral("Options"));
    QCOMPARE(options.SSTab2->tabText(0), QStringLiteral("IP"));
    QCOMPARE(options.SSTab2->tabText(1), QStringLiteral("Remote Port"));
    QCOMPARE(options.SSTab2->tabText(2), QStringLiteral("Local Port"));
    QCOMPARE(options.SSTab2->tabText(3), QStringLiteral("Program"));
    QCOMPARE(options.SSTab2->count(), 4);
    // Ties each page to its list. The order of the pages is what turns a tab number into a key
    // elsewhere in these tests, so a list on the wrong page would send rules to the wrong place.
    QCOMPARE(options.SSTab2->widget(3)->findChild<QTreeView*>(), options.lstApp);
    QCOMPARE(options.SSTab2->widget(1)->findChild<QTreeView*>(), options.lstRemP);
    QCOMPARE(options.SSTab2->widget(2)->findChild<QTreeView*>(), options.lstLocP);
    QCOMPARE(options.SSTab2->widget(0)->findChild<QTreeView*>(), options.lstIP);
    const QStringList headers{"Timestamp", "IP", "Remote Port", "Local Port", "Info"};
    for (int column = 0; column < 5; ++column)
        QCOMPARE(options.lstLog->model()->headerData(column, Qt::Horizontal).toString(),
                 headers[column]);

    QWidget* control = options.findChild<QWidget*>(name);
    QVERIFY(control);
    // findChild() searches below a widget and never returns the widget itself, so a row that names
    // the window as container is served apart.
    QWidget* box = container == QLatin1String("frmOptions")
                       ? static_cast<QWidget*>(&options)
                       : options.findChild<QWidget*>(container);
    QVERIFY(box && box->isAncestorOf(control));
    options.show();
    QVERIFY(QTest::qWaitForWindowExposed(&options));
    // A control on a hidden page is not visible and may not have its final size. Bringing its
    // pages forward and letting the layout run comes before any of the checks on size and place.
    bringToFront(control);
    QCoreApplication::processEvents();
    QVERIFY(control->isVisible());

    // Whole inside its container, at no less than its laid-out size where one is given.
    QVERIFY(box->rect().contains(QRect(control->mapTo(box, QPoint(0, 0)), control->size())));
    // Given in twips, 15 to the pixel, and converted by the program's own function: 6315 by 3885
    // is 421 by 259 pixels, 1575 by 315 is 105 by 21, and a width of 2835 is 189. A height of 0
    // sets no lower limit for it.
    const struct {
        const char* name;
        QSize twips;
    } smallest[] = {{"SSTab2", {6315, 3885}},
                    {"txtFilter", {1575, 0}},
                    {"Command3", {1575, 315}},
                    {"txtAdd", {2835, 0}},
                    {"Command2", {1575, 315}}};
    for (const auto& entry : smallest) {
        if (name == QLatin1String(entry.name)) {
            const QSize least = twipsRect(0, 0, entry.twips.width(), entry.twips.height()).size();
            QVERIFY2(control->width() >= least.width() && control->height() >= least.height(),
                     qPrintable(name));
        }
    }
    if (!caption.isEmpty()) {
        // Buttons and check boxes keep their caption in the property "text", a group box in
        // "title". Asking for the first and falling back to the second lets one check serve both.
        const QVariant text = control->property("text").isValid() ? control->property("text")
                                                                  : control->property("title");
        QCOMPARE(text.toString(), caption);
    }
}

void TestOptions::ruleThatCannotBeStoredIsNotShown()
{
    // The program folder on a small file system of this thread's own, filled up after start-up.
    QString why;
    // Mounting a file system needs rights that not every machine grants. Without them the test is
    // skipped with the reason given, as it can prove nothing there.
    if (!test::SmallFileSystem::enterPrivateMounts(&why))
        QSKIP(qPrintable(why));
    test::SmallFileSystem disk;
    // 262144 bytes are 256 KiB: room enough for the hive to be set up, and little enough to be
    // filled in a moment.
    QVERIFY(disk.mount(262144));
    const QDir dir(disk.path());

    Program program(dir.path());
    QCOMPARE(program.hive.state(), Registry::State::Persistent);
    // Stored while there is still room, as are the defaults the window writes when it is built.
    // The entry is needed later as something to remove and to toggle on the full disk.
    SaveRegValue(program.hive, HKEY_LOCAL_MACHINE, kBlockRpKey, "1025", "1");
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    options.showTab(0);
    QSignalSpy problems(&options, &frmOptions::problem);
    {
        QFile filler(dir.filePath(QStringLiteral("filler")));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        // Writes blocks of 4 KiB until one fails. The flush matters: QFile buffers, so a write can
        // report success before the system has been asked for space. The filler stays on the disk
        // after the scope ends, which keeps it full for the rest of the test.
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }

    options.SSTab2->setCurrentIndex(1);
    options.txtAdd->setText(QStringLiteral("8080"));
    options.Command2->click();
    // The page shows what is stored, so the new port does not appear. The text stays in the box
    // for another try, and one problem is reported that names the rule it is about.
    QCOMPARE(items(options.lstRemP), QStringList{"1025 block"});
    QCOMPARE(options.txtAdd->text(), QStringLiteral("8080"));
    QCOMPARE(problems.count(), 1);
    QVERIFY(problems.at(0).at(0).toString().contains(QStringLiteral("8080")));

    choose(options.lstRemP, QStringLiteral("1025"));
    // Deleting a rule has to be written down too, so it fails on a full disk in the same way, and
    // the entry must stay in the list. Dropping it there would hide a rule that still applies.
    options.Command3->click();
    QCOMPARE(items(options.lstRemP), QStringList{"1025 block"});
    QCOMPARE(problems.count(), 2);
    // The entry is still chosen after the failed removal, so the toggle has something to act on.
    // Its failure brings the third report, and the row must still say "block".
    options.cmdToggle->click();
    QCOMPARE(items(options.lstRemP), QStringList{"1025 block"});
    QCOMPARE(problems.count(), 3);
    QVERIFY(problems.at(2).at(0).toString().contains(QStringLiteral("could not be changed")));
    options.SSTab2->setCurrentIndex(3);
    options.txtAdd->setText(QStringLiteral("/usr/bin/mailer"));
    options.Command2->click();
    QCOMPARE(rows(options.lstApp), 0);
    QCOMPARE(options.txtAdd->text(), QStringLiteral("/usr/bin/mailer"));
    // Four attempts, four reports: add, remove, toggle and add on another page. None is swallowed
    // and none is reported twice.
    QCOMPARE(problems.count(), 4);

    // A setting that cannot be stored still applies; the user is told it will not last.
    QSignalSpy told(&optionsCore, &Firewall::notice);
    options.Check1->click();
    QVERIFY(options.autoAccept());
    QCOMPARE(told.count(), 1);

    // Neither can a log line: it is not shown.
    QVERIFY(!options.AddLogEntry("203.0.113.7", "1025", "139", "blocked ip"));
    QCOMPARE(options.logModel()->rowCount(), 0);
    QCOMPARE(told.count(), 2);
    QCOMPARE(problems.count(), 4);
}

QTEST_MAIN(TestOptions)
#include "test_options.moc"

void TestOptions::bigListsFollowChangesByRows()
{
    // 100,000 rules under each key, as an imported block list brings them.
    Program program;
    // Large enough that reading a list again for every single change would be felt by the user;
    // the test counts model signals to show that this does not happen.
    constexpr int kRules = 100000;
    std::vector<HiveKey> keys{{kBlockIpKey, {}}, {kBlockRpKey, {}}, {kBlockLpKey, {}}};
    for (int i = 0; i < kRules; ++i) {
        // The number is split in thousands to make readable names: rule 42999 is 2001:db8:42::999.
        // Each tenth rule, starting with rule 0, allows, so there are 10,000 allowing and 90,000
        // blocking ones, and both groups are long enough for a misplaced row to show.
        keys[0].values.emplace_back(QStringLiteral("2001:db8:%1::%2").arg(i / 1000).arg(i % 1000),
                                    i % 10 ? QStringLiteral("1") : QStringLiteral("0"));
        // Ports are 65,535 at most; the rest of each port key are names no port has.
        for (int key : {1, 2})
            keys[size_t(key)].values.emplace_back(
                i < 65535 ? QString::number(i + 1) : QStringLiteral("x%1").arg(i), "1");
    }
    // All three keys are handed over in one call, before the firewall and the window exist, so the
    // window first meets the rules already at full size.
    QVERIFY(program.hive.importKeys(keys));
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    // Nothing is read before the page is shown.
    QCOMPARE(ruleCount(options), 0);
    options.showTab(0);
    QVERIFY(QTest::qWaitForWindowExposed(&options));
    QCOMPARE(rows(options.lstIP), kRules);
    QCOMPARE(rows(options.lstRemP), kRules);
    QCOMPARE(rows(options.lstLocP), kRules);
    QAbstractItemModel* ipRows = options.lstIP->model();
    // Block rules first, by name as the hive orders them, then the allow rules.
    QCOMPARE(ipRows->index(0, frmOptions::RuleName).data().toString(),
             QStringLiteral("2001:db8:0::1"));
    QCOMPARE(ipRows->index(kRules - 1, frmOptions::RuleKind).data().toString(),
             QStringLiteral("allow"));
    // The spies are set up after the first load, whose signals are of no interest, and the changes
    // below are what they count.
    QSignalSpy resets(ipRows, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(ipRows, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(ipRows, &QAbstractItemModel::rowsRemoved);
    // Returns the kind of the rule with this name, or a null string when there is no such row. It
    // searches by the stored name and stops at the first exact match.
    const auto rowOf = [&](const QString& name) {
        const QModelIndexList found = ipRows->match(ipRows->index(0, frmOptions::RuleName),
                                                    frmOptions::RuleNameRole, name, 1,
                                                    Qt::MatchExactly);
        return found.isEmpty() ? QString()
                               : ipRows->index(found.front().row(), frmOptions::RuleKind)
                                     .data()
                                     .toString();
    };

    // Added on the page: one row, in its place among the block rules.
    options.SSTab2->setCurrentIndex(0);
    options.txtAdd->setText(QStringLiteral("203.0.113.7"));
    options.Command2->click();
    QCOMPARE(rowOf(QStringLiteral("203.0.113.7")), QStringLiteral("block"));
    QCOMPARE(rows(options.lstIP), kRules + 1);

    // Removed on the page.
    choose(options.lstIP, QStringLiteral("2001:db8:5::17"));
    options.Command3->click();
    QCOMPARE(rowOf(QStringLiteral("2001:db8:5::17")), QString());
    QCOMPARE(rows(options.lstIP), kRules);

    // Toggled from block to allow (an alert's answer goes through the same store).
    QVERIFY(optionsCore.rules().set(kBlockIpKey, QStringLiteral("2001:db8:7::7"), "0"));
    QCOMPARE(rowOf(QStringLiteral("2001:db8:7::7")), QStringLiteral("allow"));
    QCOMPARE(rows(options.lstIP), kRules);

    // Another process's rule, once the firewall notices the hive changed.
    {
        Registry outside(program.hive.path());
        QVERIFY(outside.setValue(kBlockIpKey, QStringLiteral("198.51.100.9"), QStringLiteral("1")));
    }
    optionsCore.rules().noticeOutsideChanges(program.hive.revision());
    QCOMPARE(rowOf(QStringLiteral("198.51.100.9")), QStringLiteral("block"));
    QCOMPARE(rows(options.lstIP), kRules + 1);
    // Each change moved rows; nothing was read again whole.
    QCOMPARE(resets.size(), 0);
    QCOMPARE(inserted.size(), 3);
    QCOMPARE(removed.size(), 2);
    // Every row is where a fresh read puts it.
    QStringList shown = items(options.lstIP);
    options.LoadBlockLists();
    QCOMPARE(items(options.lstIP), shown);

    // The filter finds a rule among them as the user types, in every list.
    QTest::keyClicks(options.txtFilter, QStringLiteral("db8:42::999"));
    QCOMPARE(items(options.lstIP), QStringList{"2001:db8:42::999 block"});
    options.txtFilter->clear();
    // 65531 is one of the real ports, stored by rule 65530. The made-up names start at x65535, so
    // none of them contains these digits and a single row is left in each port list.
    QTest::keyClicks(options.txtFilter, QStringLiteral("65531"));
    QCOMPARE(items(options.lstRemP), QStringList{"65531 block"});
    QCOMPARE(items(options.lstLocP), QStringList{"65531 block"});
    // Removing works on the row chosen among the filtered ones.
    options.SSTab2->setCurrentIndex(2);
    choose(options.lstLocP, QStringLiteral("65531"));
    // The chosen row is the first of the filtered list but lies far down in the full one. The
    // removal must go by the rule and not by the visible row number, or another port would be
    // deleted.
    options.Command3->click();
    QCOMPARE(program.stored(kBlockLpKey, QStringLiteral("65531")), std::nullopt);
    QCOMPARE(rows(options.lstLocP), 0);
    options.txtFilter->clear();
    // Emptying the filter brings the others back: one rule fewer than at the start, so the filter
    // only hid them.
    QCOMPARE(rows(options.lstLocP), kRules - 1);
}
