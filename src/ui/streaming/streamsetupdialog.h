#pragma once

#include <QDialog>

namespace Ui {
class StreamSetupDialog;
}

// A small dialog that asks only for a stream's title and an optional description.
class StreamSetupDialog : public QDialog
{
    Q_OBJECT

public:
    explicit StreamSetupDialog(QWidget* parent = nullptr);
    ~StreamSetupDialog() override;

    QString getStreamTitle() const;
    QString getStreamDescription() const;
    bool isStreamConfigured() const { return m_streamConfigured; }

private Q_SLOTS:
    void onStartStream();
    void onCancel();

private:
    void setupUI();

    Ui::StreamSetupDialog* m_ui;
    bool m_streamConfigured = false;
};
