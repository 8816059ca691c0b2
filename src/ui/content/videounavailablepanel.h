#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

// Stands where a video would play when this computer cannot play it: says so and why, and
// offers to save the file to play it elsewhere.
class VideoUnavailablePanel : public QWidget
{
    Q_OBJECT

public:
    VideoUnavailablePanel(const QString& filePath, const QString& title, const QString& reason, QWidget* parent = nullptr);

    QString reason() const { return m_reason; }
    // The headline and the reason as shown.
    QString text() const;
    QPushButton* saveButton() const { return m_saveButton; }
    // Copies the video to the destination, replacing a file there; false with the message shown.
    bool saveTo(const QString& destination);

private:
    void askWhereToSave();

    QString m_filePath;
    QString m_title;
    QString m_reason;
    QLabel* m_headline = nullptr;
    QLabel* m_detail = nullptr;
    QLabel* m_outcome = nullptr;
    QPushButton* m_saveButton = nullptr;
};
