/*
 * Builds the widgets of the peers window in code and gives them their texts. setupUi creates the
 * tree from the outside in, keeps the widgets needed later in the form's members and ends by
 * calling retranslateUi, which relies on those members being set. One stylesheet on the window
 * covers the whole tree and finds single widgets by object name, so a renamed widget loses its
 * look unless the sheet is changed too. No signals are connected here; behaviour is left to the
 * code that uses the form.
 */
#include "ui/peers/peerswindowform.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

// Looks texts up in the "PeersWindow" context, the one the window's own tr() calls use, because
// this form has no tr() for that context.
QString translate(const char* text)
{
    return QCoreApplication::translate("PeersWindow", text);
}

// Builds the rest, hover and pressed rules for one button, chosen by object name: "closeButton"
// yields rules for QPushButton#closeButton. The pressed rule must stay last: a button being
// clicked is hovered as well, and of equally specific rules the later one wins. extra goes into
// the rest rule only, and its padding and radius hold in the other states too.
QString buttonStyle(const char* name, const char* colour, const char* hover, const char* pressed, const char* extra)
{
    return QStringLiteral("QPushButton#%1 { background-color: %2; color: white; font-weight: bold; %5 }"
                          "QPushButton#%1:hover { background-color: %3; }"
                          "QPushButton#%1:pressed { background-color: %4; }")
        .arg(QLatin1String(name), QLatin1String(colour), QLatin1String(hover), QLatin1String(pressed),
            QLatin1String(extra));
}

QGroupBox* group(const char* name, QWidget* parent)
{
    auto* box = new QGroupBox(parent);
    box->setObjectName(QLatin1String(name));
    return box;
}

// The layout is created without a parent, so each caller must pass it to addLayout, which takes
// ownership.
QHBoxLayout* row(const char* name)
{
    auto* layout = new QHBoxLayout();
    layout->setObjectName(QLatin1String(name));
    return layout;
}

} // namespace

// Builds the whole window once. It must run before any other code touches the form's members, and
// it installs its own central widget in the given window.
void PeersWindowForm::setupUi(QMainWindow* window)
{
    // A name the caller has already given the window is kept.
    if (window->objectName().isEmpty()) {
        window->setObjectName(QStringLiteral("PeersWindow"));
    }
    window->resize(750, 500);
    // The general rules come first and the button rules are appended. Those select by object name
    // and are therefore more specific than a plain type rule. followButton gets no rule of its own
    // here.
    window->setStyleSheet(
        QStringLiteral(
            "QGroupBox { font-weight: bold; color: #2c3e50; border: 2px solid #bdc3c7; border-radius: 5px; "
            "margin-top: 10px; }"
            "QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 5px; }"
            "QTextEdit { border: 1px solid #bdc3c7; border-radius: 3px; background-color: #f8f9fa; "
            "color: #2c3e50; font-family: Arial, sans-serif; font-size: 11px; }"
            "QCheckBox, QLabel#discoveryIntervalLabel { color: #2c3e50; font-size: 11px; }"
            "QSpinBox { border: 1px solid #bdc3c7; border-radius: 3px; padding: 3px; background-color: "
            "white; color: #2c3e50; }"
            "QSpinBox::up-button, QSpinBox::down-button { background-color: #ecf0f1; border: none; }"
            "QSpinBox::up-button:hover, QSpinBox::down-button:hover { background-color: #3498db; }"
            "QListWidget#peerPagesListWidget { border: 1px solid #bdc3c7; border-radius: 3px; "
            "background-color: white; color: #2c3e50; font-family: Arial, sans-serif; font-size: 11px; }"
            "QListWidget#peerPagesListWidget::item { padding: 4px; }"
            "QListWidget#peerPagesListWidget::item:selected { background-color: #3498db; color: white; }"
            "QListWidget#peerPagesListWidget::item:hover { background-color: #ecf0f1; }")
        + buttonStyle(
            "refreshButton", "#5d6d7e", "#4d5d6e", "#3e4d5c", "padding: 8px 12px; border-radius: 5px;")
        + buttonStyle(
            "viewPagesButton", "#2471a3", "#1f618d", "#1a5276", "padding: 8px 12px; border-radius: 5px;")
        + buttonStyle("scanForPeersButton", "#2471a3", "#1f618d", "#1a5276",
            "border: none; padding: 8px 16px; border-radius: 4px;")
        + buttonStyle("clearSavedPeersButton", "#a04000", "#873600", "#6e2c00",
            "padding: 8px 16px; border-radius: 4px;")
        + buttonStyle("viewSelectedPageButton", "#1e8449", "#196f3d", "#145a32",
            "padding: 6px 10px; border-radius: 3px;")
        + buttonStyle("closeButton", "#5d6d7e", "#4d5d6e", "#34495e",
            "padding: 8px 16px; border-radius: 5px; min-width: 80px;"));

    centralwidget = new QWidget(window);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    // Passing the widget to the constructor installs the layout on it; layouts made without a
    // parent below have to be added by hand.
    mainLayout = new QVBoxLayout(centralwidget);
    mainLayout->setObjectName(QStringLiteral("mainLayout"));
    mainLayout->setSpacing(8);
    mainLayout->setContentsMargins(10, 10, 10, 10);

    headerLayout = row("headerLayout");
    headerLayout->setSpacing(8);
    headerLabel = new QLabel(centralwidget);
    headerLabel->setObjectName(QStringLiteral("headerLabel"));
    headerLabel->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 16px; color: #2c3e50;"));
    headerLayout->addWidget(headerLabel);
    // The stretch takes up the free width, which keeps the title at the left and the settings
    // container at the right edge.
    headerLayout->addStretch(1);
    // Left empty here, as a place for controls added later. Its layout has no margins or spacing,
    // so the container adds no gap of its own.
    settingsContainer = new QWidget(centralwidget);
    settingsContainer->setObjectName(QStringLiteral("settingsContainer"));
    settingsContainerLayout = new QHBoxLayout(settingsContainer);
    settingsContainerLayout->setObjectName(QStringLiteral("settingsContainerLayout"));
    settingsContainerLayout->setSpacing(0);
    settingsContainerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->addWidget(settingsContainer);
    mainLayout->addLayout(headerLayout);

    splitter = new QSplitter(Qt::Horizontal, centralwidget);
    splitter->setObjectName(QStringLiteral("splitter"));
    leftPanel = new QWidget(splitter);
    leftPanel->setObjectName(QStringLiteral("leftPanel"));
    leftLayout = new QVBoxLayout(leftPanel);
    leftLayout->setObjectName(QStringLiteral("leftLayout"));
    leftLayout->setSpacing(8);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    // Holds nothing yet; whatever is added to it later appears above the button row, because it
    // comes first in leftLayout.
    peerListLayout = new QVBoxLayout();
    peerListLayout->setObjectName(QStringLiteral("peerListLayout"));
    peerListLayout->setSpacing(0);
    peerListLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->addLayout(peerListLayout);
    peerButtonLayout = row("peerButtonLayout");
    peerButtonLayout->setSpacing(5);
    refreshButton = new QPushButton(leftPanel);
    refreshButton->setObjectName(QStringLiteral("refreshButton"));
    peerButtonLayout->addWidget(refreshButton);
    followButton = new QPushButton(leftPanel);
    followButton->setObjectName(QStringLiteral("followButton"));
    // Disabled from the start, since no peer is selected yet; code outside this form has to enable
    // it.
    followButton->setEnabled(false);
    peerButtonLayout->addWidget(followButton);
    leftLayout->addLayout(peerButtonLayout);
    viewPagesButton = new QPushButton(leftPanel);
    viewPagesButton->setObjectName(QStringLiteral("viewPagesButton"));
    leftLayout->addWidget(viewPagesButton);
    // The panel is already a child of the splitter through its constructor. addWidget moves a
    // widget to the end, so the calls for the left and then the right panel fix their order.
    splitter->addWidget(leftPanel);

    rightPanel = new QWidget(splitter);
    rightPanel->setObjectName(QStringLiteral("rightPanel"));
    rightLayout = new QVBoxLayout(rightPanel);
    rightLayout->setObjectName(QStringLiteral("rightLayout"));
    rightLayout->setSpacing(10);
    rightLayout->setContentsMargins(0, 0, 0, 0);

    peerDetailsGroup = group("peerDetailsGroup", rightPanel);
    // This and the other inner layouts are locals because nothing needs them after setup; the
    // group box owns them.
    auto* detailsLayout = new QVBoxLayout(peerDetailsGroup);
    detailsLayout->setObjectName(QStringLiteral("detailsLayout"));
    detailsLayout->setSpacing(10);
    peerDetailsText = new QTextEdit(peerDetailsGroup);
    peerDetailsText->setObjectName(QStringLiteral("peerDetailsText"));
    peerDetailsText->setReadOnly(true);
    // This limits what can be pasted or dropped in. It does not affect text set from code, which
    // must use setPlainText if markup is to stay visible as typed.
    peerDetailsText->setAcceptRichText(false);
    // A fixed height keeps a long text from pushing the other groups down; the field scrolls
    // instead.
    peerDetailsText->setFixedHeight(70);
    detailsLayout->addWidget(peerDetailsText);
    rightLayout->addWidget(peerDetailsGroup);

    networkStatusGroup = group("networkStatusGroup", rightPanel);
    auto* statusLayout = new QVBoxLayout(networkStatusGroup);
    statusLayout->setObjectName(QStringLiteral("statusLayout"));
    statusLayout->setSpacing(10);
    // PeersWindow writes its loading, timeout and blocked-page messages here, each replacing the
    // last.
    networkStatusText = new QTextEdit(networkStatusGroup);
    networkStatusText->setObjectName(QStringLiteral("networkStatusText"));
    networkStatusText->setReadOnly(true);
    networkStatusText->setAcceptRichText(false);
    networkStatusText->setFixedHeight(55);
    statusLayout->addWidget(networkStatusText);
    rightLayout->addWidget(networkStatusGroup);

    discoverySettingsGroup = group("discoverySettingsGroup", rightPanel);
    auto* discoveryLayout = new QVBoxLayout(discoverySettingsGroup);
    discoveryLayout->setObjectName(QStringLiteral("discoverySettingsLayout"));
    discoveryLayout->setSpacing(10);
    auto* autoRow = row("autoDiscoveryLayout");
    autoDiscoveryCheckBox = new QCheckBox(discoverySettingsGroup);
    autoDiscoveryCheckBox->setObjectName(QStringLiteral("autoDiscoveryCheckBox"));
    // Set while nothing is connected to the box yet, so the initial state triggers no slot.
    // Connections made after setupUi hear only of later changes.
    autoDiscoveryCheckBox->setChecked(true);
    autoRow->addWidget(autoDiscoveryCheckBox);
    autoRow->addStretch(1);
    discoveryLayout->addLayout(autoRow);
    auto* relayRow = row("relayHostingLayout");
    relayHostingCheckBox = new QCheckBox(discoverySettingsGroup);
    relayHostingCheckBox->setObjectName(QStringLiteral("relayHostingCheckBox"));
    relayRow->addWidget(relayHostingCheckBox);
    relayRow->addStretch(1);
    discoveryLayout->addLayout(relayRow);
    auto* intervalRow = row("intervalLayout");
    discoveryIntervalLabel = new QLabel(discoverySettingsGroup);
    discoveryIntervalLabel->setObjectName(QStringLiteral("discoveryIntervalLabel"));
    intervalRow->addWidget(discoveryIntervalLabel);
    discoveryIntervalSpinBox = new QSpinBox(discoverySettingsGroup);
    discoveryIntervalSpinBox->setObjectName(QStringLiteral("discoveryIntervalSpinBox"));
    // The box clamps to these limits, for typed input and for setValue alike: a stored 3 would
    // become 5 and 90 would become 60. Code that sets the interval should read it back if the
    // exact number matters.
    discoveryIntervalSpinBox->setRange(5, 60);
    discoveryIntervalSpinBox->setValue(15);
    intervalRow->addWidget(discoveryIntervalSpinBox);
    intervalRow->addStretch(1);
    discoveryLayout->addLayout(intervalRow);
    auto* scanRow = row("manualScanLayout");
    scanForPeersButton = new QPushButton(discoverySettingsGroup);
    scanForPeersButton->setObjectName(QStringLiteral("scanForPeersButton"));
    scanRow->addWidget(scanForPeersButton);
    clearSavedPeersButton = new QPushButton(discoverySettingsGroup);
    clearSavedPeersButton->setObjectName(QStringLiteral("clearSavedPeersButton"));
    scanRow->addWidget(clearSavedPeersButton);
    scanRow->addStretch(1);
    discoveryLayout->addLayout(scanRow);
    rightLayout->addWidget(discoverySettingsGroup);

    peerPagesGroup = group("peerPagesGroup", rightPanel);
    // Of the groups on the right only this one has a vertical stretch, so extra window height goes
    // to the page list while the others keep their size.
    QSizePolicy pagesPolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    pagesPolicy.setVerticalStretch(1);
    peerPagesGroup->setSizePolicy(pagesPolicy);
    auto* pagesLayout = new QVBoxLayout(peerPagesGroup);
    pagesLayout->setObjectName(QStringLiteral("pagesLayout"));
    pagesLayout->setSpacing(5);
    peerPagesListWidget = new QListWidget(peerPagesGroup);
    peerPagesListWidget->setObjectName(QStringLiteral("peerPagesListWidget"));
    // Keeps a few rows visible when the window is made small, as the groups above do not give up
    // their fixed text heights.
    peerPagesListWidget->setMinimumHeight(100);
    pagesLayout->addWidget(peerPagesListWidget);
    auto* pageButtons = row("pageButtonsLayout");
    pageButtons->setSpacing(5);
    viewSelectedPageButton = new QPushButton(peerPagesGroup);
    viewSelectedPageButton->setObjectName(QStringLiteral("viewSelectedPageButton"));
    pageButtons->addWidget(viewSelectedPageButton);
    pagesLayout->addLayout(pageButtons);
    rightLayout->addWidget(peerPagesGroup);
    splitter->addWidget(rightPanel);
    mainLayout->addWidget(splitter);

    bottomLayout = row("bottomLayout");
    closeButton = new QPushButton(centralwidget);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    // With no stretch beside it, the button grows to the full width of the row.
    bottomLayout->addWidget(closeButton);
    mainLayout->addLayout(bottomLayout);

    // The window takes ownership of the central widget, and with it of everything built above.
    window->setCentralWidget(centralwidget);
    // Comes last because it writes to the members without checking them for null.
    retranslateUi(window);
}

// Sets the fixed texts and nothing else, so it can run again after a language change without
// rebuilding widgets. It needs a completed setupUi. Contents such as peer details, status text and
// page rows are not touched and stay in the old language until they are next written.
void PeersWindowForm::retranslateUi(QMainWindow* window)
{
    window->setWindowTitle(translate("Peers & Network"));
    headerLabel->setText(translate("Connected Peers"));
    refreshButton->setText(translate("Refresh"));
    // Goes back to the neutral label on each call, so a caller that has changed the text to match
    // the selected peer must set it again afterwards.
    followButton->setText(translate("Follow"));
    followButton->setToolTip(translate("Follow or unfollow this peer"));
    viewPagesButton->setText(translate("Load Peer Pages"));
    peerDetailsGroup->setTitle(translate("Peer Details"));
    networkStatusGroup->setTitle(translate("Network Status"));
    discoverySettingsGroup->setTitle(translate("Peer Discovery Settings"));
    autoDiscoveryCheckBox->setText(translate("Enable Automatic Peer Discovery"));
    relayHostingCheckBox->setText(
        translate("Allow this device to relay connections for other peers (requires working port forwarding)"));
    discoveryIntervalLabel->setText(translate("Discovery Interval (seconds):"));
    // The suffix is display only: a value of 15 reads "15 sec" while value() still returns 15. The
    // leading blank belongs to the text and has to be kept in translations.
    discoveryIntervalSpinBox->setSuffix(translate(" sec"));
    scanForPeersButton->setText(translate("Scan for Peers Now"));
    clearSavedPeersButton->setText(translate("Clear Saved Peers"));
    peerPagesGroup->setTitle(translate("Peer Pages"));
    viewSelectedPageButton->setText(translate("View Page"));
    closeButton->setText(translate("Close"));
}
