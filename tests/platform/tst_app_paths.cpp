/*
 * Checks that the application's data folder is the platform's writable app-data location, that it
 * is created when asked for, and that it holds the preferences file, with test mode set first so
 * nothing touches real user data.
 */
#include "platform/app_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

class TestAppPaths : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true); // a throw-away location
        QCoreApplication::setOrganizationName("Kestova");
        QCoreApplication::setApplicationName("Grocerly Paths Test");
    }

    void dataFolderIsCreatedAndHoldsThePreferencesFile()
    {
        const QString expected = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // Removed first, so the checks below show that appDataDir creates the folder rather than
        // finding one left by an earlier run.
        QDir(expected).removeRecursively();
        QVERIFY(!QFileInfo::exists(expected));

        const QString dir = kg::appDataDir();
        QCOMPARE(dir, expected);
        QVERIFY(QFileInfo(dir).isDir());
        QVERIFY(dir.contains("Grocerly Paths Test"));

        const QFileInfo prefs(kg::preferencesPath());
        QCOMPARE(prefs.absolutePath(), QFileInfo(dir).absoluteFilePath());
        QCOMPARE(prefs.fileName(), QString("preferences.sqlite"));
        QDir(expected).removeRecursively();
    }
};

QTEST_GUILESS_MAIN(TestAppPaths)
#include "tst_app_paths.moc"
