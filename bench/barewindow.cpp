// The smallest program that does what the node does before its first dialog can be used: a
// Qt Widgets application that shows a dialog with a text field and a button. The start-up
// benchmark times it beside the node, started and watched the same way.
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Bare Window"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLineEdit(&dialog));
    layout->addWidget(new QPushButton(QStringLiteral("Continue"), &dialog));
    dialog.show();
    return application.exec();
}
