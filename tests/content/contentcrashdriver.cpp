// Saves pages, community pages and attachments over and over into one page store, for the
// crash test to kill at an arbitrary moment. Prints "ready" once every kind of file exists.
//
//   contentcrashdriver <store folder> <scratch folder>

#include "content/contentmanager.h"
#include "content/pageattachmentmanager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTextStream>

#include <cstdio>

namespace {

constexpr int PageCount = 8;
constexpr int AttachmentCount = 4;
constexpr qint64 AttachmentSize = 256 * 1024;
// The test kills the driver long before this; the bound only keeps a lost driver finite.
constexpr int MaximumRounds = 200000;

// Every version of an attachment is one byte repeated, so a file is whole exactly when it
// has the full size and a single byte value.
QByteArray attachmentVersion(int round)
{
    return QByteArray(AttachmentSize, char('a' + round % 26));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: contentcrashdriver <store folder> <scratch folder>\n");
        return 2;
    }
    const QString scratch = arguments.at(2);
    QDir().mkpath(scratch);
    ContentManager pages;
    pages.setSaveLocation(arguments.at(1));
    pages.setCurrentUserId(QStringLiteral("crash_user"));
    PageAttachmentManager attachments;
    attachments.setDataDirectory(arguments.at(1));

    const QString body = QString(64 * 1024, QLatin1Char('x'));
    for (int round = 0; round < MaximumRounds; ++round) {
        const QString pageId = QStringLiteral("page%1").arg(round % PageCount);
        pages.saveUserPage(pageId, QStringLiteral("Page %1").arg(round), body + QString::number(round),
            QStringLiteral("html"), QJsonArray());
        pages.setPageVisibility(pageId, round % 2 ? QStringLiteral("private") : QStringLiteral("public"));
        pages.saveCommunityPage(QStringLiteral("club"), pageId, QStringLiteral("Club %1").arg(round), body,
            QStringLiteral("html"));

        const QString fileId = QStringLiteral("att_%1_000000").arg(round % AttachmentCount);
        const QString source = scratch + QLatin1Char('/') + fileId + QStringLiteral(".bin");
        QFile file(source);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(attachmentVersion(round));
            file.close();
        }
        attachments.importAttachment(QStringLiteral("page0"), fileId, source,
            QJsonObject { { QStringLiteral("fileName"), fileId + QStringLiteral(".bin") },
                { QStringLiteral("sizeBytes"), AttachmentSize },
                { QStringLiteral("type"), QStringLiteral("file") } });
        if (round % 5 == 0) {
            attachments.addAttachment(QStringLiteral("page1"), source);
            const QJsonArray added = attachments.getAttachments(QStringLiteral("page1"));
            if (added.size() > 3) {
                attachments.removeAttachment(QStringLiteral("page1"),
                    added.first().toObject().value(QStringLiteral("fileId")).toString());
            }
        }
        if (round == PageCount) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
    return 0;
}
