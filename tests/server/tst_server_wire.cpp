// The server's text rules and JSON writing, which it does by hand.

#include "server/api_error.h"
#include "server/text_rules.h"
#include "server/wire_format.h"

#include <QtTest>

#include <nlohmann/json.hpp>

#include <random>

using namespace kg::server;

// Each slot ending in _data fills a table, and the slot of the same name without the suffix runs
// once per row, reading that row's values through QFETCH.
class TestServerWire : public QObject {
    Q_OBJECT

private slots:
    void instants_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("text");
        QTest::newRow("epoch") << qint64(0) << "1970-01-01T00:00:00.000Z";
        // 1714555800123000 µs is a whole number of milliseconds, so only three fraction digits are
        // expected. The next row's 123 µs remainder needs the full six digits, so the fraction's
        // width depends on whether the sub-millisecond part is zero.
        QTest::newRow("milliseconds") << qint64(1714555800123000) << "2024-05-01T09:30:00.123Z";
        QTest::newRow("microseconds") << qint64(1714555800000123) << "2024-05-01T09:30:00.000123Z";
        QTest::newRow("leap day") << qint64(1709251199999000) << "2024-02-29T23:59:59.999Z";
        QTest::newRow("2000-03-01") << qint64(951868800000000) << "2000-03-01T00:00:00.000Z";
        // -1000 µs is one millisecond before the epoch, so the fraction must come out as 999 of
        // the previous second. Truncating division instead of flooring would not give the expected
        // text.
        QTest::newRow("before the epoch") << qint64(-1000) << "1969-12-31T23:59:59.999Z";
        QTest::newRow("end of 9999") << qint64(253402300799999000) << "9999-12-31T23:59:59.999Z";
    }

    void instants()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(formatInstant(micros)), text);
    }

    void instantsAgreeWithQt()
    {
        // A fixed seed makes the 20000 sampled instants the same on every run, so a failing value
        // can be reproduced.
        std::mt19937_64 random(7);
        // Milliseconds from about 1906 to about 2984. Multiplying by 1000 always gives whole
        // milliseconds, so formatInstant must use the three-digit form that Qt::ISODateWithMs
        // writes.
        std::uniform_int_distribution<qint64> range(-2'000'000'000'000LL, 32'000'000'000'000LL);
        for (int i = 0; i < 20000; ++i) {
            const qint64 ms = range(random);
            const QString expected = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
            QCOMPARE(QString::fromStdString(formatInstant(ms * 1000)), expected);
        }
    }

    void jsonStringsRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("plain") << QByteArray("Milk");
        QTest::newRow("quotes and backslash") << QByteArray("say \"hi\" \\ there");
        QTest::newRow("control characters") << QByteArray("a\nb\tc\rd\x01\x1f");
        QTest::newRow("non-ASCII") << QByteArray("K\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x8D\x8E");
        QTest::newRow("solidus and DEL") << QByteArray("a/b\x7f");
    }

    void jsonStringsRoundTrip()
    {
        QFETCH(QByteArray, text);
        std::string out;
        appendJsonString(out, text.toStdString());
        // Parsing the output back with nlohmann::json requires it to be one complete quoted JSON
        // string. Raw control characters below 0x20, like those in the third row, make that parse
        // fail unless they are escaped.
        QCOMPARE(nlohmann::json::parse(out).get<std::string>(), text.toStdString());
    }

    void trimming_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("trimmed");
        QTest::newRow("ASCII") << QByteArray(" \t Milk \r\n") << QByteArray("Milk");
        QTest::newRow("inner spaces stay") << QByteArray("  oat  milk ") << QByteArray("oat  milk");
        QTest::newRow("no-break and ideographic") << QByteArray("\xC2\xA0Tee\xE3\x80\x80") << QByteArray("Tee");
        // Text made only of spaces, ASCII or not, trims to an empty string.
        QTest::newRow("only spaces") << QByteArray(" \xE2\x80\x83 ") << QByteArray();
        // The multi-byte letters at both ends must survive, so trimming must not strip bytes of a
        // character that is not a space.
        QTest::newRow("non-space at the ends") << QByteArray("\xC3\xA4 \xC3\xA4") << QByteArray("\xC3\xA4 \xC3\xA4");
    }

    void trimming()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, trimmed);
        QCOMPARE(QByteArray::fromStdString(kg::server::trimmed(raw.toStdString())), trimmed);
    }

    void charactersAreCountedNotBytes()
    {
        QCOMPARE(characterCount("abc"), std::size_t(3));
        // Nine bytes, in sequences of two, three and four bytes, count as three characters.
        QCOMPARE(characterCount("\xC3\xA4\xE2\x82\xAC\xF0\x9F\x8D\x8E"), std::size_t(3));
        // U+20AC takes three bytes in UTF-8, so these 100 characters are 300 bytes and still fit a
        // limit of 100. Appending one more character makes 101, which must throw ApiError with
        // code invalid_name.
        const std::string hundred = QString(100, QChar(0x20AC)).toStdString();
        QCOMPARE(checkedName(hundred, 100), hundred);
        try {
            checkedName(hundred + "x", 100);
            QFAIL("a name of 101 characters passed");
        } catch (const ApiError &error) {
            QCOMPARE(error.code(), std::string("invalid_name"));
        }
    }
};

// The .moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestServerWire)
#include "tst_server_wire.moc"
