/*
 * Creates the widgets and layouts of the debug console and gives them their style and texts.
 * setupUi builds the tree from the window inwards: a splitter with peers and statistics on the
 * left, and the log with its search field, module filter and check boxes on the right. It ends by
 * calling retranslateUi, which sets the visible texts and needs the widgets to exist. The form
 * only keeps pointers; the widgets belong to their Qt parents. Object names matter here, since the
 * style sheet selects several widgets by them.
 */
#include "ui/debug/debugwindowform.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QSplitter>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

// Generic families last, so the console reads well where the named fonts are missing.
const char* const s_styleSheet = R"(QMainWindow { background-color: #2c3e50; color: #ecf0f1; }
QTextEdit, QListWidget { background-color: #34495e; color: #ecf0f1; border: 1px solid #4a5f7a; border-radius: 4px; padding: 8px; font-family: 'Segoe UI', Arial, sans-serif; }
QTextEdit#debugLogText { background-color: #0d1117; color: #c9d1d9; font-family: 'Courier New', 'Consolas', monospace; font-size: 11px; border: 1px solid #21262d; border-radius: 4px; padding: 8px; selection-background-color: #264f78; }
QTextEdit#networkStatsText { background-color: #1c2833; color: #85929e; font-family: 'Courier New', 'Consolas', monospace; font-size: 10px; border: 1px solid #34495e; border-radius: 4px; padding: 8px; }
QListWidget#peerListWidget { background-color: #34495e; color: #ecf0f1; border: 1px solid #4a5f7a; border-radius: 4px; padding: 4px; font-size: 11px; }
QListWidget#peerListWidget::item { padding: 6px 8px; border-bottom: 1px solid #2c3e50; background-color: transparent; color: #ecf0f1; }
QListWidget#peerListWidget::item:selected { background-color: #2471a3; color: white; }
QListWidget#peerListWidget::item:hover { background-color: #4a5f7a; color: #ecf0f1; }
QCheckBox { color: #ecf0f1; spacing: 6px; font-weight: normal; }
QCheckBox::indicator { width: 16px; height: 16px; border-radius: 3px; border: 1px solid #4a5f7a; background-color: #1c2833; }
QCheckBox::indicator:checked { background-color: #2471a3; border: 1px solid #2e86c1; }
QLineEdit { background-color: #1c2833; color: #ecf0f1; border: 1px solid #34495e; border-radius: 4px; padding: 6px 8px; }
QLabel { color: #ecf0f1; font-weight: bold; padding: 5px; background-color: transparent; }
QLabel#peerListLabel, QLabel#networkStatsLabel, QLabel#debugLogLabel { font-size: 14px; font-weight: bold; color: #ecf0f1; background-color: #2c3e50; border: 1px solid #34495e; border-radius: 4px; padding: 8px; margin: 2px 0px; }
QPushButton { background-color: #2471a3; color: white; border: none; padding: 8px 16px; border-radius: 5px; font-weight: bold; font-size: 11px; min-width: 80px; }
QPushButton:hover { background-color: #1f618d; }
QPushButton:pressed { background-color: #21618c; }
QSplitter::handle { background-color: #4a5f7a; width: 4px; height: 4px; border-radius: 2px; }
QSplitter::handle:hover { background-color: #5a6f8a; }
QSplitter::handle:horizontal { width: 4px; }
QSplitter::handle:vertical { height: 4px; }
)";

// Looks the text up in the "DebugWindow" context, the same one that tr() uses inside that class,
// so the form and the window share their translations. Without a matching translation the source
// text is returned.
QString translate(const char* text)
{
    return QCoreApplication::translate("DebugWindow", text);
}

} // namespace

// Has to run before any member of the form is used, as this is where they get their values. The
// window passed in becomes the root of the widget tree and deletes the widgets along with itself.
void DebugWindowForm::setupUi(QMainWindow* window)
{
    // A name the caller has already given the window is kept.
    if (window->objectName().isEmpty()) {
        window->setObjectName(QStringLiteral("DebugWindow"));
    }
    window->resize(900, 600);
    // Set on the window, the style sheet also reaches the children created below, so most of them
    // need no styling of their own.
    window->setStyleSheet(QString::fromUtf8(s_styleSheet));

    centralwidget = new QWidget(window);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    verticalLayout = new QVBoxLayout(centralwidget);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(4);
    verticalLayout->setContentsMargins(8, 8, 8, 8);
    mainSplitter = new QSplitter(Qt::Horizontal, centralwidget);
    mainSplitter->setObjectName(QStringLiteral("mainSplitter"));
    verticalLayout->addWidget(mainSplitter);

    leftPanel = new QWidget(mainSplitter);
    leftPanel->setObjectName(QStringLiteral("leftPanel"));
    leftLayout = new QVBoxLayout(leftPanel);
    leftLayout->setObjectName(QStringLiteral("leftLayout"));
    leftLayout->setSpacing(4);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    peerListLabel = new QLabel(leftPanel);
    peerListLabel->setObjectName(QStringLiteral("peerListLabel"));
    peerListLabel->setMaximumSize(30000, 40);
    leftLayout->addWidget(peerListLabel);
    peerListWidget = new QListWidget(leftPanel);
    peerListWidget->setObjectName(QStringLiteral("peerListWidget"));
    // The list and the statistics below it are limited to 220 pixels in width, so a wider left
    // panel does not stretch them.
    peerListWidget->setMaximumSize(220, 9999);
    leftLayout->addWidget(peerListWidget);
    networkStatsLabel = new QLabel(leftPanel);
    networkStatsLabel->setObjectName(QStringLiteral("networkStatsLabel"));
    // The width is left at Qt's own maximum, so only the height is limited and the heading does
    // not take room from the boxes around it.
    networkStatsLabel->setMaximumSize(16777215, 40);
    leftLayout->addWidget(networkStatsLabel);
    networkStatsText = new QTextEdit(leftPanel);
    networkStatsText->setObjectName(QStringLiteral("networkStatsText"));
    // Read-only still lets the user select and copy the figures.
    networkStatsText->setReadOnly(true);
    networkStatsText->setMaximumSize(220, 99999);
    leftLayout->addWidget(networkStatsText);
    // The left panel is added before the right one, and that order gives the splitter its indexes:
    // the sizes set by DebugWindow are read as left, then right.
    mainSplitter->addWidget(leftPanel);

    rightPanel = new QWidget(mainSplitter);
    rightPanel->setObjectName(QStringLiteral("rightPanel"));
    rightLayout = new QVBoxLayout(rightPanel);
    rightLayout->setObjectName(QStringLiteral("rightLayout"));
    rightLayout->setSpacing(4);
    rightLayout->setContentsMargins(0, 0, 0, 0);

    // Created without a parent, because addLayout below hands it to rightLayout. Its widgets are
    // therefore given rightPanel as their parent directly.
    debugHeaderLayout = new QHBoxLayout();
    debugHeaderLayout->setObjectName(QStringLiteral("debugHeaderLayout"));
    debugHeaderLayout->setSpacing(6);
    debugLogLabel = new QLabel(rightPanel);
    debugLogLabel->setObjectName(QStringLiteral("debugLogLabel"));
    debugHeaderLayout->addWidget(debugLogLabel);
    searchLineEdit = new QLineEdit(rightPanel);
    searchLineEdit->setObjectName(QStringLiteral("searchLineEdit"));
    // The button inside the field empties the search text alone and is noticed like typing, so
    // selected chips stay. The separate reset button clears both.
    searchLineEdit->setClearButtonEnabled(true);
    debugHeaderLayout->addWidget(searchLineEdit);
    clearFiltersButton = new QPushButton(rightPanel);
    clearFiltersButton->setObjectName(QStringLiteral("clearFiltersButton"));
    clearFiltersButton->setMaximumSize(90, 16777215);
    debugHeaderLayout->addWidget(clearFiltersButton);
    // The spacer takes the spare width, which keeps the label, the search field and the button
    // together on the left.
    debugHeaderLayout->addStretch(1);
    rightLayout->addLayout(debugHeaderLayout);

    // Only the caption is placed here. DebugWindow adds the scrolling area with the chips to this
    // layout afterwards, so it appears below the caption and above the log.
    filterContainerLayout = new QVBoxLayout();
    filterContainerLayout->setObjectName(QStringLiteral("filterContainerLayout"));
    filterContainerLayout->setSpacing(4);
    moduleFilterLabel = new QLabel(rightPanel);
    moduleFilterLabel->setObjectName(QStringLiteral("moduleFilterLabel"));
    moduleFilterLabel->setMaximumSize(16777215, 20);
    // The label's own style sheet wins over the window's general QLabel rule, which would make
    // this hint bold and give it more padding.
    moduleFilterLabel->setStyleSheet(
        QStringLiteral("QLabel { font-size: 11px; font-weight: normal; color: #bdc3c7; padding: 2px 4px; }"));
    filterContainerLayout->addWidget(moduleFilterLabel);
    rightLayout->addLayout(filterContainerLayout);

    debugLogText = new QTextEdit(rightPanel);
    debugLogText->setObjectName(QStringLiteral("debugLogText"));
    debugLogText->setReadOnly(true);
    // The log is what the console is for: it takes the height the chips leave, and never less
    // than a dozen lines.
    debugLogText->setMinimumHeight(debugLogText->fontMetrics().lineSpacing() * 12);
    // The log is the only item in this column with a stretch factor, so extra height goes to it
    // and not to the rows above and below.
    rightLayout->addWidget(debugLogText, 1);

    autoScrollLayout = new QHBoxLayout();
    autoScrollLayout->setObjectName(QStringLiteral("autoScrollLayout"));
    autoScrollCheckBox = new QCheckBox(rightPanel);
    autoScrollCheckBox->setObjectName(QStringLiteral("autoScrollCheckBox"));
    autoScrollCheckBox->setChecked(true);
    autoScrollLayout->addWidget(autoScrollCheckBox);
    requestAssistanceCheckBox = new QCheckBox(rightPanel);
    requestAssistanceCheckBox->setObjectName(QStringLiteral("requestAssistanceCheckBox"));
    // Sharing starts switched off. DebugWindow::loadSettings ticks the box later if the user's
    // stored choice says so.
    requestAssistanceCheckBox->setChecked(false);
    autoScrollLayout->addWidget(requestAssistanceCheckBox);
    autoScrollLayout->addStretch(1);
    rightLayout->addLayout(autoScrollLayout);
    mainSplitter->addWidget(rightPanel);

    window->setCentralWidget(centralwidget);
    // Has to stay at the end: it writes to widgets from both panels without checking the pointers.
    retranslateUi(window);
}

// Can be called again after setupUi, for example when the language changes, but it also overwrites
// texts that DebugWindow fills in while running. The message count in the title returns with the
// next batch, and the peer count and the figures with the next statistics update.
void DebugWindowForm::retranslateUi(QMainWindow* window)
{
    window->setWindowTitle(translate("Debug Console - ZirovaNet"));
    peerListLabel->setText(translate("Connected Peers"));
    networkStatsLabel->setText(translate("Network Statistics"));
    // A placeholder: the first statistics update replaces it, and it remains in place when the
    // console has no network manager.
    networkStatsText->setPlainText(translate("Network statistics will appear here...\n"
                                             "\u2022 Connection Status\n\u2022 Peer Count\n\u2022 Network Mode"));
    debugLogLabel->setText(translate("Debug Log"));
    searchLineEdit->setPlaceholderText(translate("Search logs\u2026"));
    searchLineEdit->setToolTip(
        translate("Filter log messages by keyword. Matches on timestamp, module, and message text."));
    clearFiltersButton->setText(translate("Reset"));
    clearFiltersButton->setToolTip(translate("Clear the search text and show all modules."));
    moduleFilterLabel->setText(translate("Filter by Module: (Click tags to toggle filter)"));
    autoScrollCheckBox->setText(translate("Auto-scroll to latest logs"));
    autoScrollCheckBox->setToolTip(translate("When enabled, the log view will stay pinned to the newest entries."));
    requestAssistanceCheckBox->setText(translate("Share logs with support team"));
    // The opt-in says plainly what leaves the device and who may take it.
    requestAssistanceCheckBox->setToolTip(
        translate("Let connected ZirovaNet Admins request and download this device's logs when troubleshooting.\n"
                  "Only network administrators confirmed by the ledger can ask. The log files of this device "
                  "are sent as they are: they can contain peer ids, user names, network addresses and the "
                  "names of pages and files."));
}
