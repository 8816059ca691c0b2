/*
 * Collects a stream title and an optional description and tells the caller how the dialog ended: a
 * non-empty title sets the configured flag and accepts, while cancelling rejects and leaves the
 * flag false.
 */
#include "ui/streaming/streamsetupdialog.h"

#include "ui_streamsetupdialog.h"

#include <QMessageBox>

StreamSetupDialog::StreamSetupDialog(QWidget* parent)
    : QDialog(parent)
    , m_ui(new Ui::StreamSetupDialog)
{
    m_ui->setupUi(this);
    setupUI();
}

StreamSetupDialog::~StreamSetupDialog()
{
    // The Ui object is not a QObject, so no parent frees it.
    delete m_ui;
}

void StreamSetupDialog::setupUI()
{
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &StreamSetupDialog::onCancel);
    connect(m_ui->startButton, &QPushButton::clicked, this, &StreamSetupDialog::onStartStream);
    connect(m_ui->titleEdit, &QLineEdit::textChanged, this,
        [this](const QString& text) { m_ui->startButton->setEnabled(!text.trimmed().isEmpty()); });
}

void StreamSetupDialog::onCancel()
{
    reject();
}

void StreamSetupDialog::onStartStream()
{
    if (getStreamTitle().isEmpty()) {
        QMessageBox::warning(
            this, QStringLiteral("Invalid Input"), QStringLiteral("Please enter a stream title."));
        return;
    }
    // Set before accept(), whose signals can run handlers that already ask isStreamConfigured().
    m_streamConfigured = true;
    accept();
}

QString StreamSetupDialog::getStreamTitle() const
{
    return m_ui->titleEdit->text().trimmed();
}

QString StreamSetupDialog::getStreamDescription() const
{
    return m_ui->descriptionEdit->toPlainText().trimmed();
}
