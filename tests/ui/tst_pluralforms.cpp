// Every text of the program that counts something, as a user reads it for one and for two:
// "1 page" and "2 pages", never "1 page(s)" or "1 pages". The texts are found in the sources
// the way a translator's tool finds them, so a new counting text without its English forms
// fails here.
#include "ui/main/englishplurals.h"
#include "zirovatest.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTranslator>
#include <QXmlStreamReader>

class TestPluralForms : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void countingTextsReadAsEnglish_data()
    {
        QTest::addColumn<QString>("context");
        QTest::addColumn<QString>("source");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString found = dir.filePath(QStringLiteral("found.ts"));
        QProcess lupdate;
        lupdate.setProcessChannelMode(QProcess::MergedChannels);
        lupdate.start(QStringLiteral(ZIROVA_LUPDATE),
            { QStringLiteral("-pluralonly"), QStringLiteral("-locations"), QStringLiteral("none"),
                QStringLiteral("-source-language"), QStringLiteral("en_US"), QStringLiteral("-target-language"),
                QStringLiteral("en_US"), QStringLiteral(ZIROVA_SOURCE_DIR "/src"), QStringLiteral("-ts"), found });
        QVERIFY(lupdate.waitForFinished(60000));
        QVERIFY2(lupdate.exitCode() == 0, lupdate.readAll().constData());

        QFile file(found);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&file);
        QString context;
        int rows = 0;
        while (xml.readNext() != QXmlStreamReader::Invalid && !xml.atEnd()) {
            if (!xml.isStartElement()) {
                continue;
            }
            if (xml.name() == QLatin1String("name")) {
                context = xml.readElementText();
            } else if (xml.name() == QLatin1String("source")) {
                const QString source = xml.readElementText();
                QTest::addRow("%s: %s", qPrintable(context), qPrintable(source)) << context << source;
                ++rows;
            }
        }
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        // The sources count pages, peers, files, votes and more: far from none.
        QVERIFY(rows >= 20);
    }

    void countingTextsReadAsEnglish()
    {
        QFETCH(QString, context);
        QFETCH(QString, source);
        const QByteArray contextName = context.toUtf8();
        const QByteArray sourceText = source.toUtf8();
        const QString one = QCoreApplication::translate(contextName.constData(), sourceText.constData(), nullptr, 1);
        const QString two = QCoreApplication::translate(contextName.constData(), sourceText.constData(), nullptr, 2);
        for (const QString& shown : { one, two }) {
            QVERIFY2(!shown.contains(QLatin1String("(s)")) && !shown.contains(QLatin1String("%n")), qPrintable(shown));
        }
        QVERIFY2(one.contains(QLatin1Char('1')) && two.contains(QLatin1Char('2')), qPrintable(one + " / " + two));
        // The singular is a form of its own, never the plural source with a 1 in it.
        QVERIFY2(one != QString(source).replace(QLatin1String("%n"), QLatin1String("1")), qPrintable(one));
        QVERIFY(EnglishPlurals::translator());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestPluralForms)
#include "tst_pluralforms.moc"
