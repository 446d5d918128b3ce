/*
 * Qt Test suite for the list models and their JSON codec. Each data slot adds columns and rows,
 * and its partner slot fetches them one row at a time. The suite checks date-time parsing and
 * formatting, notes normalization, and decode/encode round trips through both the Json tree and
 * the streamed JsonReader/JsonWriter. It also checks decode error messages and ListItem::copyWith
 * under a ManualClock. initTestCase sets the process time zone before any row runs, so texts
 * without a zone are read against a fixed offset. The helpers in the anonymous namespace build UTC
 * instants and capture DecodeError messages.
 */
#include "app/features/lists/json_codec.h"
#include "app/features/lists/models.h"

#include <QTest>

#include <cstdlib>
#include <ctime>

using namespace kg;
using namespace std::chrono;

// Registers std::optional<QString> with Qt's meta-type system so it can be a QTest column type and
// go through QFETCH in normalizesNotes.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Builds an Instant from calendar fields taken as UTC. sys_days counts days since the epoch with
// no zone applied, and the time parts are added as durations. The defaults make utc(y, m, d)
// midnight, and utc(2024, 5, 1, 9, 30, 0, 7) is 2024-05-01T09:30:00.000007Z.
Instant utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0)
{
    return Instant(sys_days(year(y) / month(m) / day(d))) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

// Lets fixtures parse a C string literal straight into a Json tree.
Json parse(const char* text) { return Json::parse(text); }

// Runs f and returns the DecodeError's message, or "<no error>".
template <class F>
QString decodeError(F f)
{
    // Only DecodeError is caught, so any other exception escapes and fails the test. A call that
    // returns normally yields the sentinel text, which makes a later startsWith or contains check
    // fail.
    try {
        f();
    } catch (const DecodeError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

} // namespace

class TestModels : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A fixed zone three hours ahead of UTC, without daylight saving, so
        // texts without a zone have a known meaning.
        qputenv("TZ", "XYZ-03");
        // tzset makes the C library reread TZ after qputenv changed it; without it, local-time
        // conversions could keep the zone read earlier.
        tzset();
    }

    // Each row pairs an input with its canonical UTC text as formatDateTime writes it: a T
    // separator, an upper-case Z, three fraction digits, or six when the microseconds are not a
    // whole number of milliseconds.
    void parsesDateTimes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("utc");
        QTest::newRow("Z with millis") << "2024-05-01T09:30:00.000Z" << "2024-05-01T09:30:00.000Z";
        // 11:30 at +02:00 minus two hours gives 09:30 UTC.
        QTest::newRow("offset with colon") << "2024-05-01T11:30:00+02:00" << "2024-05-01T09:30:00.000Z";
        QTest::newRow("offset without colon") << "2024-05-01T11:30:00+0200" << "2024-05-01T09:30:00.000Z";
        QTest::newRow("offset hours only") << "2024-05-01T04:30:00-05" << "2024-05-01T09:30:00.000Z";
        QTest::newRow("offset with minutes") << "2024-05-01T15:00:00+05:30" << "2024-05-01T09:30:00.000Z";
        // 00:30 at +01:00 moves back across midnight to 23:30 on April 30.
        QTest::newRow("offset crosses midnight") << "2024-05-01T00:30:00+01:00" << "2024-04-30T23:30:00.000Z";
        QTest::newRow("offset crosses a year") << "2023-12-31T23:30:00-01:00" << "2024-01-01T00:30:00.000Z";
        QTest::newRow("space separator") << "2024-05-01 09:30:00Z" << "2024-05-01T09:30:00.000Z";
        QTest::newRow("no seconds") << "2024-05-01T09:30Z" << "2024-05-01T09:30:00.000Z";
        QTest::newRow("one fraction digit") << "2024-05-01T09:30:00.5Z" << "2024-05-01T09:30:00.500Z";
        QTest::newRow("comma fraction") << "2024-05-01T09:30:00,25Z" << "2024-05-01T09:30:00.250Z";
        QTest::newRow("microseconds kept") << "2024-05-01T09:30:00.000123Z" << "2024-05-01T09:30:00.000123Z";
        QTest::newRow("micros with millis") << "2024-05-01T09:30:00.123456Z" << "2024-05-01T09:30:00.123456Z";
        // The seventh fraction digit is dropped, not rounded: .1234569 becomes .123456.
        QTest::newRow("long fraction cut to micros") << "2024-05-01T09:30:00.1234569Z"
                                                      << "2024-05-01T09:30:00.123456Z";
        QTest::newRow("leap day") << "2024-02-29T12:00:00Z" << "2024-02-29T12:00:00.000Z";
        QTest::newRow("lower-case t and z") << "2024-05-01t09:30:00z" << "2024-05-01T09:30:00.000Z";
        // No zone: local time (three hours ahead here).
        QTest::newRow("local time") << "2024-05-01T09:30:00" << "2024-05-01T06:30:00.000Z";
        // Same local rule with a fraction: 09:30 local minus three hours is 06:30Z, and the 7
        // microseconds carry through.
        QTest::newRow("local time with fraction") << "2024-05-01 09:30:00.000007" << "2024-05-01T06:30:00.000007Z";
        // Midnight local on May 1 is three hours earlier in UTC, which is 21:00 on April 30.
        QTest::newRow("date only is local midnight") << "2024-05-01" << "2024-04-30T21:00:00.000Z";
        // Year 0000 and year 9999 are accepted here; the reject list holds the one-minute offsets
        // that push these bounds outside years 0000 to 9999.
        QTest::newRow("first instant") << "0000-01-01T00:00:00Z" << "0000-01-01T00:00:00.000Z";
        QTest::newRow("last instant") << "9999-12-31T23:59:59.999999Z" << "9999-12-31T23:59:59.999999Z";
    }
    void parsesDateTimes()
    {
        QFETCH(QString, text);
        QFETCH(QString, utc);
        // The text is parsed and then formatted, so a row passes only if both directions agree on
        // the canonical text.
        QCOMPARE(formatDateTime(parseDateTime(text)), utc);
    }

    void rejectsMalformedDateTimes_data()
    {
        QTest::addColumn<QString>("text");
        // The bad texts cover wrong digit counts, out-of-range fields, February 29 in a non-leap
        // year, April 31, leading or trailing spaces, junk or a space before the zone, and a zone
        // on a date only. They also cover offsets with a third part, offsets that leave years 0000
        // to 9999, a second fraction, and full-width digits.
        for (const char* bad : {"", "2024", "2024-5-01", "2024-05-1", "20240501", "2024-05-01T", "2024-05-01T9:30",
                                "2024-05-01T09", "2024-05-01T09:3", "2024-13-01", "2024-00-10", "2024-05-32",
                                "2023-02-29", "2024-04-31", "2024-05-01T24:00Z", "2024-05-01T09:60Z",
                                "2024-05-01T09:30:60Z", "2024-05-01T09:30:00.Z", "2024-05-01T09:30:00+2",
                                "2024-05-01T09:30:00+02:0", "2024-05-01T09:30:00+24:00", "2024-05-01T09:30:00+02:60",
                                "2024-05-01X09:30", "2024-05-01T09:30:00Zjunk", "2024-05-01T09:30:00 Z",
                                " 2024-05-01", "2024-05-01 ", "2024-05-01Z", "abcd-ef-gh", "-2024-05-01",
                                "2024-05-01T09:30:00+02:00:00", "0000-01-01T00:00:00+00:01",
                                "9999-12-31T23:59:59-00:01", "2024-05-01T09:30:00.1.2Z", "２０２４-05-01"}) {
            // Each text doubles as its row name; fromUtf8 keeps the full-width digits as Unicode
            // characters.
            QTest::newRow(bad) << QString::fromUtf8(bad);
        }
    }
    void rejectsMalformedDateTimes()
    {
        QFETCH(QString, text);
        // Only the message prefix is checked, so any DecodeError starting with "Invalid date-time"
        // passes. A parse that returns normally yields "<no error>" and fails.
        QVERIFY(decodeError([&] { parseDateTime(text); }).startsWith("Invalid date-time"));
    }

    // micros is the fraction added to a whole second: 0 and 123000 are written with three digits,
    // while 123 and 999999 need six.
    void writesMillisecondsOrMicroseconds_data()
    {
        QTest::addColumn<int>("micros");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole second") << 0 << "2024-05-01T09:30:00.000Z";
        QTest::newRow("millis only") << 123000 << "2024-05-01T09:30:00.123Z";
        QTest::newRow("micros") << 123 << "2024-05-01T09:30:00.000123Z";
        QTest::newRow("both") << 999999 << "2024-05-01T09:30:00.999999Z";
    }
    void writesMillisecondsOrMicroseconds()
    {
        QFETCH(int, micros);
        QFETCH(QString, text);
        QCOMPARE(formatDateTime(utc(2024, 5, 1, 9, 30, 0, micros)), text);
        // Uses an instant one second before the Unix epoch, so a negative epoch offset with a
        // fraction must still print the same date and second. Only the first 20 characters are
        // compared because the fraction width depends on micros.
        QCOMPARE(formatDateTime(utc(1969, 12, 31, 23, 59, 59, micros)).left(20), QString("1969-12-31T23:59:59."));
    }

    // Notes become absent when missing, empty or only whitespace; otherwise the outer whitespace
    // is trimmed and inner runs are kept.
    void normalizesNotes_data()
    {
        QTest::addColumn<std::optional<QString>>("in");
        QTest::addColumn<std::optional<QString>>("out");
        QTest::newRow("none") << std::optional<QString>() << std::optional<QString>();
        QTest::newRow("empty") << std::optional<QString>("") << std::optional<QString>();
        QTest::newRow("blank") << std::optional<QString>(" \t\n ") << std::optional<QString>();
        QTest::newRow("trimmed") << std::optional<QString>("  two cans ") << std::optional<QString>("two cans");
        QTest::newRow("inner space kept") << std::optional<QString>("a  b") << std::optional<QString>("a  b");
    }
    void normalizesNotes()
    {
        QFETCH(std::optional<QString>, in);
        QFETCH(std::optional<QString>, out);
        QCOMPARE(normalizeNotes(in), out);
    }

    // Decoding and encoding back gives the canonical text (key order, nulls,
    // UTC dates, defaults).
    void recordsRoundTrip_data()
    {
        // kind picks the model whose decoder and encoder are used, in is the input JSON, and out
        // is the expected text.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        // Keys come out in a fixed order whatever the input order, and a missing or null version
        // is written as 0.
        QTest::newRow("list") << "list" << R"({"version":3,"role":"owner","name":"Week","id":"12"})"
                              << R"({"id":"12","name":"Week","role":"owner","version":3})";
        QTest::newRow("list without version") << "list" << R"({"id":"1","name":"A","role":"viewer"})"
                                              << R"({"id":"1","name":"A","role":"viewer","version":0})";
        QTest::newRow("list with null version") << "list" << R"({"id":"1","name":"A","role":"owner","version":null})"
                                                << R"({"id":"1","name":"A","role":"owner","version":0})";
        // The unknown member "extra" is dropped, the notes are trimmed, the checkedAt offset is
        // converted to UTC, and the non-ASCII name appears unescaped in the expected text.
        QTest::newRow("item full")
            << "item"
            << R"({"sectionId":"9","storeId":"8","updatedAt":"2024-05-01T10:00:00Z","checkedAt":"2024-05-01T11:30:00+02:00","version":4,"checked":true,"notes":" 2 l ","name":"Milch ü","listId":"1","id":"77","extra":1})"
            << R"({"id":"77","listId":"1","name":"Milch ü","notes":"2 l","checked":true,"version":4,"checkedAt":"2024-05-01T09:30:00.000Z","updatedAt":"2024-05-01T10:00:00.000Z","storeId":"8","sectionId":"9"})";
        // Optional members missing from the input are written as explicit nulls, so the minimal
        // and explicit-null rows give the same output.
        QTest::newRow("item minimal")
            << "item" << R"({"id":"5","listId":"1","name":"Eggs","checked":false,"version":0})"
            << R"({"id":"5","listId":"1","name":"Eggs","notes":null,"checked":false,"version":0,"checkedAt":null,"updatedAt":null,"storeId":null,"sectionId":null})";
        QTest::newRow("item blank notes")
            << "item" << R"({"id":"5","listId":"1","name":"Eggs","notes":"   ","checked":false,"version":2})"
            << R"({"id":"5","listId":"1","name":"Eggs","notes":null,"checked":false,"version":2,"checkedAt":null,"updatedAt":null,"storeId":null,"sectionId":null})";
        QTest::newRow("item explicit nulls")
            << "item"
            << R"({"id":"5","listId":"1","name":"E","notes":null,"checked":false,"version":2,"checkedAt":null,"updatedAt":null,"storeId":null,"sectionId":null})"
            << R"({"id":"5","listId":"1","name":"E","notes":null,"checked":false,"version":2,"checkedAt":null,"updatedAt":null,"storeId":null,"sectionId":null})";
        QTest::newRow("store without list") << "store" << R"({"id":"3","name":"Market"})"
                                            << R"({"id":"3","name":"Market","version":0,"listId":null})";
        QTest::newRow("store") << "store" << R"({"listId":"1","version":2,"name":"Market","id":"3"})"
                               << R"({"id":"3","name":"Market","version":2,"listId":"1"})";
        QTest::newRow("section without list") << "section" << R"({"id":"4","storeId":"3","name":"Dairy","listId":null})"
                                              << R"({"id":"4","storeId":"3","name":"Dairy","version":0,"listId":null})";
        QTest::newRow("section") << "section" << R"({"id":"4","storeId":"3","name":"Dairy","version":5,"listId":"1"})"
                                 << R"({"id":"4","storeId":"3","name":"Dairy","version":5,"listId":"1"})";
        // An empty object still decodes to a placement, with both ids written as null.
        QTest::newRow("placement empty") << "placement" << R"({})" << R"({"storeId":null,"sectionId":null})";
        QTest::newRow("placement") << "placement" << R"({"sectionId":"4","storeId":"3"})"
                                   << R"({"storeId":"3","sectionId":"4"})";
        // A JSON null decodes to no placement; the test writes the marker "none" for it and
        // compares that as a bare string, not as JSON.
        QTest::newRow("placement null") << "placement" << "null" << "none";
    }
    void recordsRoundTrip()
    {
        QFETCH(QString, kind);
        QFETCH(QString, in);
        QFETCH(QString, out);
        const Json j = Json::parse(in.toStdString());
        Json encoded;
        // Any kind not named in the chain falls through to ItemPlacement, whose decoder returns an
        // optional.
        if (kind == "list")
            encoded = ShoppingList::fromJson(j).toJson();
        else if (kind == "item")
            encoded = ListItem::fromJson(j).toJson();
        else if (kind == "store")
            encoded = Store::fromJson(j).toJson();
        else if (kind == "section")
            encoded = Section::fromJson(j).toJson();
        else if (auto p = ItemPlacement::fromJson(j))
            encoded = p->toJson();
        else
            encoded = "none";
        // Only the placement branch can leave encoded holding the "none" string, and
        // get<std::string> gives it without quotes. Every other result is compared by its dump
        // text.
        const QString text = QString::fromStdString(kind == "placement" && encoded.is_string()
                                                        ? encoded.get<std::string>()
                                                        : encoded.dump());
        QCOMPARE(text, out);

        // The streamed reader and writer give the same result.
        const std::string utf8 = in.toStdString();
        // The streamed path reads the same UTF-8 bytes, and JsonWriter appends its output into
        // streamed, which must equal the same expected text.
        JsonReader r(utf8);
        std::string streamed;
        JsonWriter w(streamed);
        if (kind == "list")
            ShoppingList::readJson(r).writeJson(w);
        else if (kind == "item")
            ListItem::readJson(r).writeJson(w);
        else if (kind == "store")
            Store::readJson(r).writeJson(w);
        else if (kind == "section")
            Section::readJson(r).writeJson(w);
        else if (auto p = ItemPlacement::readJson(r))
            p->writeJson(w);
        else
            streamed = "none";
        // finish runs for every kind, including the null placement that wrote "none".
        r.finish();
        QCOMPARE(QString::fromStdString(streamed), out);
    }

    // Checks the accessors directly rather than through the encoder: checkedAt keeps its 7
    // microseconds, and missing optional members read as empty.
    void decodedFieldsAreTheRecords()
    {
        const auto item = ListItem::fromJson(parse(
            R"({"id":"77","listId":"1","name":"Milk","notes":"2 l","checked":true,"version":4,"checkedAt":"2024-05-01T09:30:00.000007Z","storeId":"8"})"));
        QCOMPARE(item.id(), QString("77"));
        QCOMPARE(item.notes(), std::optional<QString>("2 l"));
        QVERIFY(item.checked());
        QCOMPARE(item.version(), 4);
        QCOMPARE(item.checkedAt(), std::optional<Instant>(utc(2024, 5, 1, 9, 30, 0, 7)));
        QVERIFY(!item.updatedAt());
        QCOMPARE(item.storeId(), std::optional<QString>("8"));
        QVERIFY(!item.sectionId());

        const auto member = ListMember::fromJson(parse(R"({"userId":"2","email":"a@b.c","role":"editor"})"));
        QCOMPARE(member.email(), QString("a@b.c"));
        QVERIFY(!member.displayName());
        const auto named =
            ListMember::fromJson(parse(R"({"userId":"2","email":"a@b.c","role":"editor","displayName":"Ann"})"));
        QCOMPARE(named.displayName(), std::optional<QString>("Ann"));

        const auto store = Store::fromJson(parse(R"({"id":"3","name":"M","listId":null})"));
        QVERIFY(!store.listId());
        // The empty object gives an engaged optional whose storeId is empty, unlike the JSON null
        // in recordsRoundTrip, which gives no value.
        QVERIFY(ItemPlacement::fromJson(parse("{}")).has_value());
        QVERIFY(!ItemPlacement::fromJson(parse("{}"))->storeId());
    }

    // Each row gives a kind, an input and a substring the DecodeError message must contain.
    // Messages name the member and, for type errors, the JSON type found.
    void decodingFailsWithANamedMember_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("mentions");
        const char* okItem = R"("id":"5","listId":"1","name":"Eggs")";
        // Joins the three valid string members with the row's rest, for example
        // item(R"("version":1)") gives {"id":"5","listId":"1","name":"Eggs","version":1}.
        auto item = [&](const char* rest) { return QString("{%1,%2}").arg(okItem, rest); };
        QTest::newRow("item without version") << "item" << item(R"("checked":false)") << "missing member \"version\"";
        QTest::newRow("item without checked") << "item" << item(R"("version":1)") << "missing member \"checked\"";
        QTest::newRow("item null version") << "item" << item(R"("checked":false,"version":null)") << "\"version\"";
        QTest::newRow("item version as text") << "item" << item(R"("checked":false,"version":"1")")
                                              << "\"version\" must be an integer, got string";
        QTest::newRow("item version as float") << "item" << item(R"("checked":false,"version":1.5)")
                                               << "\"version\" must be an integer, got float";
        // A float with a whole value is still rejected as float, so integers are told apart by
        // JSON type, not by value.
        QTest::newRow("item version as whole float") << "item" << item(R"("checked":false,"version":1.0)")
                                                     << "got float";
        // 18446744073709551615 is 2^64 − 1, a valid JSON number that is reported as out of range
        // rather than as a wrong type.
        QTest::newRow("item version too large") << "item" << item(R"("checked":false,"version":18446744073709551615)")
                                                << "\"version\" is out of range";
        QTest::newRow("item checked as number") << "item" << item(R"("checked":0,"version":1)")
                                                << "\"checked\" must be a boolean";
        QTest::newRow("item bad date") << "item" << item(R"("checked":true,"version":1,"checkedAt":"yesterday")")
                                       << "\"checkedAt\" is not a valid date-time";
        QTest::newRow("item date as number") << "item" << item(R"("checked":true,"version":1,"updatedAt":17)")
                                             << "\"updatedAt\" must be a date-time string";
        QTest::newRow("item notes as array") << "item" << item(R"("checked":true,"version":1,"notes":[])")
                                             << "\"notes\" must be a string, got array";
        QTest::newRow("item id as number")
            << "item" << R"({"id":5,"listId":"1","name":"E","checked":true,"version":1})" << "\"id\" must be a string";
        QTest::newRow("item is an array") << "item" << "[]" << "expected a JSON object";
        QTest::newRow("list without role") << "list" << R"({"id":"1","name":"A"})" << "missing member \"role\"";
        QTest::newRow("list version as text") << "list" << R"({"id":"1","name":"A","role":"owner","version":"2"})"
                                              << "\"version\" must be an integer";
        // A null for a required string is a type error naming null, not a missing member.
        QTest::newRow("store name null") << "store" << R"({"id":"1","name":null})" << "\"name\" must be a string, got null";
        QTest::newRow("section without store") << "section" << R"({"id":"1","name":"A"})" << "missing member \"storeId\"";
        QTest::newRow("placement as text") << "placement" << R"("x")" << "expected a JSON object";
        QTest::newRow("placement store as number") << "placement" << R"({"storeId":3})" << "\"storeId\" must be a string";
        QTest::newRow("member without email") << "member" << R"({"userId":"1","role":"owner"})"
                                              << "missing member \"email\"";
    }
    void decodingFailsWithANamedMember()
    {
        QFETCH(QString, kind);
        QFETCH(QString, json);
        QFETCH(QString, mentions);
        // Json::parse runs outside decodeError, so every input in these rows must be well-formed
        // JSON.
        const Json j = Json::parse(json.toStdString());
        const QString message = decodeError([&] {
            if (kind == "item")
                ListItem::fromJson(j);
            else if (kind == "list")
                ShoppingList::fromJson(j);
            else if (kind == "store")
                Store::fromJson(j);
            else if (kind == "section")
                Section::fromJson(j);
            else if (kind == "placement")
                ItemPlacement::fromJson(j);
            else
                ListMember::fromJson(j);
        });
        // QVERIFY2 prints the actual message when the substring is not found.
        QVERIFY2(message.contains(mentions), qPrintable(message));
    }

    void changedCopy_data()
    {
        // The item before: checked with checkedAt T0 (or unchecked without).
        QTest::addColumn<bool>("wasChecked");
        QTest::addColumn<int>("checkedArg"); // -1 none, 0 false, 1 true
        QTest::addColumn<bool>("giveCheckedAt");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("checkedAt"); // "T0", "T1" (given), "NOW" (clock), "none"
        // The rows trace the checkedAt rule. Checking an already checked item keeps T0 unless a
        // time is given, and checking an unchecked one stamps the clock's now unless a time is
        // given. Unchecking clears checkedAt even when a time is given. Leaving checked unset
        // keeps both the old flag and the old checkedAt, and ignores any given time.
        QTest::newRow("check again keeps old time") << true << 1 << false << true << "T0";
        QTest::newRow("check again with given time") << true << 1 << true << true << "T1";
        QTest::newRow("check unchecked stamps now") << false << 1 << false << true << "NOW";
        QTest::newRow("check unchecked with given") << false << 1 << true << true << "T1";
        QTest::newRow("uncheck drops time") << true << 0 << false << false << "none";
        QTest::newRow("uncheck drops even given") << true << 0 << true << false << "none";
        QTest::newRow("no flag keeps time") << true << -1 << true << true << "T0";
        QTest::newRow("no flag unchecked") << false << -1 << true << false << "none";
    }
    void changedCopy()
    {
        QFETCH(bool, wasChecked);
        QFETCH(int, checkedArg);
        QFETCH(bool, giveCheckedAt);
        QFETCH(bool, checked);
        QFETCH(QString, checkedAt);
        // Three distinct instants let the expected column tell which source checkedAt came from;
        // now has nonzero time parts, so it cannot match a midnight value.
        const Instant t0 = utc(2024, 1, 1), t1 = utc(2024, 2, 2), now = utc(2024, 3, 3, 1, 2, 3, 4);
        const ManualClock clock(now);
        // The item starts with updatedAt 2023-01-01, which the copy must drop because the Changes
        // carry none.
        const ListItem item("7", "1", "Milk", QString("cold"), wasChecked, 3,
                            wasChecked ? std::optional<Instant>(t0) : std::nullopt, utc(2023, 1, 1), QString("s"),
                            QString("c"));
        ListItem::Changes changes;
        // A checkedArg of −1 leaves Changes.checked unset.
        if (checkedArg >= 0)
            changes.checked = checkedArg == 1;
        if (giveCheckedAt)
            changes.checkedAt = t1;
        const ListItem copy = item.copyWith(changes, clock);
        QCOMPARE(copy.checked(), checked);
        const std::optional<Instant> expected = checkedAt == "T0"  ? std::optional<Instant>(t0)
                                                : checkedAt == "T1" ? std::optional<Instant>(t1)
                                                : checkedAt == "NOW" ? std::optional<Instant>(now)
                                                                     : std::nullopt;
        QCOMPARE(copy.checkedAt(), expected);
        // Untouched fields stay.
        QCOMPARE(copy.name(), QString("Milk"));
        QCOMPARE(copy.notes(), std::optional<QString>("cold"));
        QCOMPARE(copy.version(), 3);
        QCOMPARE(copy.storeId(), std::optional<QString>("s"));
        QCOMPARE(copy.sectionId(), std::optional<QString>("c"));
        // The given updatedAt (here none) replaces the old one.
        QVERIFY(!copy.updatedAt());
    }

    void changedCopyNamesAndNotes()
    {
        const ManualClock clock(utc(2024, 1, 1));
        const ListItem item("7", "1", "Milk", QString("cold"), false, 3);
        // The designated initializers must name Changes members in their declaration order, as
        // C++20 requires; name comes before updatedAt.
        const auto renamed = item.copyWith({.name = QString("Oat milk"), .updatedAt = utc(2024, 5, 1)}, clock);
        QCOMPARE(renamed.name(), QString("Oat milk"));
        QCOMPARE(renamed.notes(), std::optional<QString>("cold"));
        QCOMPARE(renamed.updatedAt(), std::optional<Instant>(utc(2024, 5, 1)));
        // An empty notes change clears the notes instead of keeping "cold", and " 1 l " is
        // trimmed, matching the trimming seen in normalizesNotes.
        QVERIFY(!item.copyWith({.notes = QString("")}, clock).notes());
        QCOMPARE(item.copyWith({.notes = QString(" 1 l ")}, clock).notes(), std::optional<QString>("1 l"));
        // The original is a value: unchanged.
        QCOMPARE(item.name(), QString("Milk"));
    }
};

// QTEST_GUILESS_MAIN builds main around a QCoreApplication; the .moc include supplies the
// meta-object code for the Q_OBJECT class defined in this .cpp.
QTEST_GUILESS_MAIN(TestModels)
#include "tst_models.moc"
