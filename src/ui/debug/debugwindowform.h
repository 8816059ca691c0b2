/*
 * Declares a plain struct of pointers to the widgets and layouts of one main window, plus two
 * functions that take that window. The Qt classes are merely forward-declared, so code that calls
 * through a pointer here must include that widget's own header.
 */
#pragma once

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QMainWindow;
class QPushButton;
class QSplitter;
class QTextEdit;
class QVBoxLayout;
class QWidget;

// The fixed widgets of the debug console, by the object names its style sheet and tests use.
struct DebugWindowForm
{
    void setupUi(QMainWindow* window);
    void retranslateUi(QMainWindow* window);

    // These pointers start out null and the struct has no destructor, so destroying it deletes
    // none of the widgets.
    QWidget* centralwidget = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QSplitter* mainSplitter = nullptr;
    QWidget* leftPanel = nullptr;
    QVBoxLayout* leftLayout = nullptr;
    QLabel* peerListLabel = nullptr;
    QListWidget* peerListWidget = nullptr;
    QLabel* networkStatsLabel = nullptr;
    QTextEdit* networkStatsText = nullptr;
    QWidget* rightPanel = nullptr;
    QVBoxLayout* rightLayout = nullptr;
    QHBoxLayout* debugHeaderLayout = nullptr;
    QLabel* debugLogLabel = nullptr;
    QLineEdit* searchLineEdit = nullptr;
    QPushButton* clearFiltersButton = nullptr;
    QVBoxLayout* filterContainerLayout = nullptr;
    QLabel* moduleFilterLabel = nullptr;
    QTextEdit* debugLogText = nullptr;
    QHBoxLayout* autoScrollLayout = nullptr;
    QCheckBox* autoScrollCheckBox = nullptr;
    QCheckBox* requestAssistanceCheckBox = nullptr;
};
