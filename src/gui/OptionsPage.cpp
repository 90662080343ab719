/*
 * Builds the page that shows and edits the firewall's settings: three check boxes, a security
 * level slider and the action taken when an alert goes unanswered. A change made by the user is
 * saved at once by the control's signal handler, and a settings reload flows the other way with
 * those signals blocked. The constructor fills in the no-answer controls, but the boxes and the
 * slider get their stored values only in Form_Load, which has to run after it. Form_Load also
 * connects the slider.
 */
#include "gui/OptionsPage.h"

#include "core/Firewall.h"
#include "gui/WindowLook.h"
#include "gui/modGeneral.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>

namespace varnhold {

namespace {

// The texts shown for one security level. The order of kLevels carries meaning, since showLevel
// finds an entry by the level's value less one.
struct Level {
    const char* title;
    const char* description;
};

// By the level's stored value, from 1.
const Level kLevels[] = {
    {"High Security",
     "Every connection whose address or service port is not allowed by a rule raises an alert. "
     "Only needed when an intruder is believed to be on the system."},
    {"Medium Security",
     "An alert is raised only when neither the address nor the service port has a rule. "
     "Recommended for most systems."},
    {"Low Security",
     "All connections are let through: block rules are not applied. An alert is raised only for "
     "a connection on a port known to be used by trojans."},
};

// The picture at `path` in the label, sharp on a scaled screen; without a picture the label
// keeps the smallest size given.
void showPicture(QLabel* label, const QString& path, QSize smallest)
{
    const QPixmap picture = sharpPicture(path);
    if (picture.isNull()) {
        label->setMinimumSize(smallest);
        return;
    }
    label->setPixmap(picture);
    // A picture is shown whole or not at all: the layout makes room for it.
    label->setFixedSize(label->sizeHint());
}

} // namespace

OptionsPage::OptionsPage(Firewall& firewall, QWidget* parent) : QWidget(parent), firewall_(firewall)
{
    setObjectName(QStringLiteral("OptionsPage"));
    // Both build steps come before layOut, which places the widgets they create. The boxes are
    // connected here, ahead of Form_Load, because that relies on their handlers running.
    buildControls();
    buildNoAnswer();
    layOut();
    connect(Check1, &QCheckBox::toggled, this, &OptionsPage::Check1_Click);
    connect(Check2, &QCheckBox::toggled, this, &OptionsPage::Check2_Click);
    connect(Check3, &QCheckBox::toggled, this, &OptionsPage::Check3_Click);
}

void OptionsPage::buildControls()
{
    const QString gfx = firewall_.context().file(QStringLiteral("gfx/"));
    Picture1 = new QLabel;
    Picture1->setObjectName(QStringLiteral("Picture1"));
    showPicture(Picture1, gfx + QStringLiteral("banner.gif"), twipsRect(0, 0, 4680, 675).size());
    Check1 = new QCheckBox(QStringLiteral("Auto-accept local network traffic (192.168.0.0/16, "
                                          "10.0.0.0/8, fe80::/10 and fc00::/7)"));
    Check1->setObjectName(QStringLiteral("Check1"));
    Check2 = new QCheckBox(QStringLiteral("Warn when Varnhold Firewall is put in the system tray"));
    Check2->setObjectName(QStringLiteral("Check2"));
    Check3 = new QCheckBox(QStringLiteral("Warn when Varnhold Firewall is exiting"));
    Check3->setObjectName(QStringLiteral("Check3"));

    Frame1 = new QGroupBox(QStringLiteral("Security level"));
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Slider1 = new QSlider(Qt::Vertical);
    Slider1->setObjectName(QStringLiteral("Slider1"));
    Slider1->setRange(int(SecurityLevel::High), int(SecurityLevel::Low));
    Slider1->setSingleStep(1);
    // The default page step of 10 would jump from one end of this short range to the other.
    Slider1->setPageStep(1);
    Slider1->setTickPosition(QSlider::TicksRight);
    Slider1->setTickInterval(1);
    // Position 1 at the top, and the Up key and the wheel move the handle up.
    Slider1->setInvertedAppearance(true);
    Slider1->setInvertedControls(true);
    Slider1->setMinimumHeight(twipsToPixels(1995));
    Image1 = new QLabel;
    Image1->setObjectName(QStringLiteral("Image1"));
    showPicture(Image1, gfx + QStringLiteral("level-small.png"), QSize(16, 16));
    lblTitle = new QLabel;
    lblTitle->setObjectName(QStringLiteral("lblTitle"));
    // Starts from the label's own font, so that only the weight changes.
    QFont bold = lblTitle->font();
    bold.setBold(true);
    lblTitle->setFont(bold);
    lblDes = new QLabel;
    lblDes->setObjectName(QStringLiteral("lblDes"));
    lblDes->setWordWrap(true);
    lblDes->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Picture2 = new QLabel;
    Picture2->setObjectName(QStringLiteral("Picture2"));
    showPicture(Picture2, gfx + QStringLiteral("level.gif"), twipsRect(0, 0, 2700, 1290).size());
}

void OptionsPage::layOut()
{
    // The widgets were created without a parent. Adding them to these layouts makes Frame1 or the
    // page their parent, which then deletes them.
    auto* title = new QHBoxLayout;
    title->addWidget(Image1);
    title->addWidget(lblTitle, 1);
    auto* frame = new QGridLayout(Frame1);
    // Spans three rows, to stand beside the title, the description and the picture.
    frame->addWidget(Slider1, 0, 0, 3, 1);
    frame->addLayout(title, 0, 1);
    frame->addWidget(lblDes, 1, 1);
    frame->addWidget(Picture2, 2, 1, Qt::AlignRight | Qt::AlignBottom);
    frame->setColumnStretch(1, 1);
    // The description's row takes the spare height, which keeps the picture at the bottom of the
    // frame.
    frame->setRowStretch(1, 1);

    auto* page = new QVBoxLayout(this);
    page->addWidget(Picture1, 0, Qt::AlignLeft);
    page->addSpacing(QFontMetrics(font()).height() / 2);
    page->addWidget(Check1);
    page->addWidget(Check2);
    page->addWidget(Check3);
    page->addWidget(Frame1, 1);
    page->addWidget(fraNoAnswer);
}

void OptionsPage::buildNoAnswer()
{
    fraNoAnswer = new QGroupBox(QStringLiteral("When no answer comes"));
    fraNoAnswer->setObjectName(QStringLiteral("fraNoAnswer"));
    spnHoldTime = new QSpinBox;
    spnHoldTime->setObjectName(QStringLiteral("spnHoldTime"));
    spnHoldTime->setRange(kMinHoldSeconds, kMaxHoldSeconds);
    spnHoldTime->setSuffix(QStringLiteral(" s"));
    cboHoldAction = new QComboBox;
    cboHoldAction->setObjectName(QStringLiteral("cboHoldAction"));
    // The order of the items is their meaning: index 0 refuses and index 1 allows. The change
    // handler and showNoAnswer both rely on it, so a new item must not come before these.
    cboHoldAction->addItem(QStringLiteral("refuse the connection"));
    cboHoldAction->addItem(QStringLiteral("allow the connection"));
    cboHoldAction->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    const QString tip = QStringLiteral(
        "A new TCP connection that an alert asks about waits before its handshake; after this "
        "long without an answer it gets this action. UDP is not held.");
    fraNoAnswer->setToolTip(tip);
    auto* after = new QLabel(QStringLiteral("after"));
    after->setObjectName(QStringLiteral("lblHoldAfter"));
    auto* row = new QHBoxLayout(fraNoAnswer);
    row->addWidget(cboHoldAction);
    row->addWidget(after);
    row->addWidget(spnHoldTime);
    row->addStretch(1);
    showNoAnswer();
    // With the page as context, the connection ends when the page is destroyed, so the captured
    // pointer is not used after that.
    connect(spnHoldTime, &QSpinBox::valueChanged, this, [this](int seconds) {
        firewall_.settings().save(Option::HoldSeconds, QString::number(seconds));
    });
    connect(cboHoldAction, &QComboBox::currentIndexChanged, this,
            [this](int index) { firewall_.settings().saveSwitch(Option::HoldAllows, index == 1); });
    connect(&firewall_.settings(), &Settings::reloaded, this, &OptionsPage::showNoAnswer);
}

// Runs once while the page is built and again after each settings reload.
void OptionsPage::showNoAnswer()
{
    const Settings& settings = firewall_.settings();
    // Both blockers last to the end of the function. Without them, setting the controls would save
    // the values just read, and a number that the spin box had to bring into its range would
    // replace the stored one.
    const QSignalBlocker spin(spnHoldTime);
    const QSignalBlocker combo(cboHoldAction);
    spnHoldTime->setValue(settings.holdSeconds());
    cboHoldAction->setCurrentIndex(settings.holdAllows() ? 1 : 0);
}

// Must run once: a second call would connect the slider again, and each move would then be stored
// twice.
void OptionsPage::Form_Load()
{
    Settings& settings = firewall_.settings();
    // Ticking a box runs its click handling, which writes the box's state back.
    if (settings.autoAccept())
        Check1->setChecked(true);
    // This option and the next are stored as negatives: the box is ticked when the notice is not
    // switched off. A box that stays unticked emits nothing, so nothing is written for it.
    if (!settings.isOn(Option::NoTrayNotice))
        Check2->setChecked(true);
    if (!settings.isOn(Option::NoExitQuestion))
        Check3->setChecked(true);

    // An empty level gets its default written first, so that the level read below comes from a
    // stored value.
    if (settings.value(Option::Level).isEmpty())
        settings.save(Option::Level, QLatin1String(optionInfo(Option::Level).defaultData));
    // A level edited by hand to anything but 1, 2 or 3 counts as Medium; the change handling
    // below stores it so.
    {
        const QSignalBlocker blocker(Slider1);
        Slider1->setValue(int(settings.level()));
    }
    // Called directly, because the blocker above keeps the slider silent, and a slider set to the
    // value it already has reports no change anyway. This shows the level's texts and stores the
    // level.
    Slider1_Change();
    connect(Slider1, &QSlider::valueChanged, this, &OptionsPage::Slider1_Change);
    connect(&settings, &Settings::reloaded, this, &OptionsPage::showStoredOptions);
}

void OptionsPage::showStoredOptions()
{
    // Shown only: the options are stored already, by whoever changed them.
    Settings& settings = firewall_.settings();
    // Blocking the signals keeps the handlers from writing to the settings during a reload. The
    // widgets still redraw themselves.
    const QSignalBlocker blockers[] = {QSignalBlocker(Check1), QSignalBlocker(Check2),
                                       QSignalBlocker(Check3), QSignalBlocker(Slider1)};
    Check1->setChecked(settings.autoAccept());
    Check2->setChecked(!settings.isOn(Option::NoTrayNotice));
    Check3->setChecked(!settings.isOn(Option::NoExitQuestion));
    Slider1->setValue(int(settings.level()));
    // The slider's signal would normally bring the texts up to date, but it is blocked here.
    showLevel(int(settings.level()));
}

void OptionsPage::Check1_Click()
{
    // This option is stored as the box shows it, unlike the two below.
    firewall_.settings().setAutoAccept(Check1->checkState() == Qt::Checked);
}

void OptionsPage::Check2_Click()
{
    // Turned round on saving: a ticked box asks for the warning, so the option that suppresses it
    // is saved as off. Form_Load and showStoredOptions turn it back.
    firewall_.settings().saveSwitch(Option::NoTrayNotice, Check2->checkState() != Qt::Checked);
}

void OptionsPage::Check3_Click()
{
    firewall_.settings().saveSwitch(Option::NoExitQuestion, Check3->checkState() != Qt::Checked);
}

void OptionsPage::Slider1_Change()
{
    // Reads the slider instead of taking the signal's argument, so that Form_Load can call this
    // directly. The slider's range limits the position to the values from High to Low, which makes
    // the cast below valid.
    const int position = Slider1->value();
    showLevel(position);
    firewall_.settings().setLevel(SecurityLevel(position));
}

void OptionsPage::showLevel(int position)
{
    // A position outside the table leaves the texts as they are. Position 2 reads entry 1, "Medium
    // Security".
    if (position < 1 || position > int(std::size(kLevels)))
        return;
    const Level& level = kLevels[position - 1];
    lblTitle->setText(QLatin1String(level.title));
    lblDes->setText(QLatin1String(level.description));
}

} // namespace varnhold
