/*
 * Fills the place of a video with a headline, the reason it does not play and a button that saves
 * the file elsewhere. The button leads to askWhereToSave, which proposes a name and a folder and
 * hands the chosen path to saveTo. That method makes the copy and reports the result in the
 * m_outcome label, which stays hidden until the first attempt has ended.
 */
#include "ui/content/videounavailablepanel.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

VideoUnavailablePanel::VideoUnavailablePanel(
    const QString& filePath, const QString& title, const QString& reason, QWidget* parent)
    : QWidget(parent)
    , m_filePath(filePath)
    , m_title(title)
    , m_reason(reason)
{
    setObjectName(QStringLiteral("videoUnavailablePanel"));
    // Dark as the player it stands for, all of it rather than only behind its texts.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("VideoUnavailablePanel { background-color: #2c2c2c; } QLabel { color: #eee; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    m_headline = new QLabel(QStringLiteral("This video cannot be played here"), this);
    m_headline->setObjectName(QStringLiteral("videoUnavailableHeadline"));
    m_headline->setAlignment(Qt::AlignCenter);
    m_headline->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 14px;"));
    m_detail = new QLabel(reason, this);
    m_detail->setObjectName(QStringLiteral("videoUnavailableReason"));
    m_detail->setAlignment(Qt::AlignCenter);
    m_detail->setWordWrap(true);
    m_saveButton = new QPushButton(QStringLiteral("Save Video As..."), this);
    m_saveButton->setObjectName(QStringLiteral("saveVideoAsButton"));
    // Decided once, when the panel is built: a file that appears or vanishes later does not change
    // the button. saveTo can also be called directly, and returns false when the source cannot be
    // copied.
    m_saveButton->setEnabled(QFileInfo(filePath).isFile());
    m_outcome = new QLabel(this);
    m_outcome->setObjectName(QStringLiteral("videoSaveOutcome"));
    m_outcome->setAlignment(Qt::AlignCenter);
    m_outcome->setWordWrap(true);
    m_outcome->hide();
    layout->addWidget(m_headline);
    layout->addWidget(m_detail);
    layout->addWidget(m_saveButton, 0, Qt::AlignCenter);
    layout->addWidget(m_outcome);
    connect(m_saveButton, &QPushButton::clicked, this, &VideoUnavailablePanel::askWhereToSave);
}

QString VideoUnavailablePanel::text() const
{
    return m_headline->text() + QLatin1Char('\n') + m_detail->text();
}

void VideoUnavailablePanel::askWhereToSave()
{
    // The title is the name the owner gave the file; only its last part names the copy.
    QString suggestion = QFileInfo(m_title).fileName();
    // A title that is empty or ends in a slash has no last part: "trips/lake.mp4" suggests
    // "lake.mp4", but "trips/" suggests nothing, so the stored file's own name is used.
    if (suggestion.isEmpty()) {
        suggestion = QFileInfo(m_filePath).fileName();
    }
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    const QString destination = QFileDialog::getSaveFileName(
        this, QStringLiteral("Save Video As"), QDir(folder).filePath(suggestion));
    // An empty path means the dialog was cancelled; the outcome label is then left as it was.
    if (!destination.isEmpty()) {
        saveTo(destination);
    }
}

bool VideoUnavailablePanel::saveTo(const QString& destination)
{
    // Written beside the destination first, so a failed copy never leaves half a file under
    // the chosen name nor takes away a file that was there.
    const QString partial = destination + QStringLiteral(".part");
    // QFile::copy refuses to overwrite, so a partial file left by an earlier attempt would make
    // this one fail.
    QFile::remove(partial);
    const bool copied = QFile::copy(m_filePath, partial);
    // The chain stops at its first failure, so an existing destination is removed only after the
    // copy has succeeded. It has to go before the rename, because QFile::rename does not replace
    // an existing file.
    const bool saved = copied && (!QFileInfo::exists(destination) || QFile::remove(destination))
        && QFile::rename(partial, destination);
    if (!saved) {
        QFile::remove(partial);
    }
    m_outcome->setText(saved ? QStringLiteral("The video was saved to %1.").arg(QDir::toNativeSeparators(destination))
                             : QStringLiteral("The video could not be saved to %1.").arg(QDir::toNativeSeparators(destination)));
    m_outcome->show();
    return saved;
}
