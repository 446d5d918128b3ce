// Generated bad input for the three decoders (records, operations,
// date-times): each input either decodes or fails with DecodeError; nothing
// else escapes, and whatever decodes encodes to a stable form.

#include "app/features/lists/json_codec.h"
#include "app/features/lists/models.h"
#include "app/features/offline/cache_store.h"
#include "app/features/offline/pending_op.h"

#include <QRandomGenerator>
#include <QTest>

#include <functional>

using namespace kg;
using namespace std::chrono;

namespace {

// Valid seed documents, one per record kind and per operation type; mutatedSeed starts from a
// random one, and snapshots builds its base from indices 0 to 3 and uses index 6 onward as
// operations.
const char* kSeeds[] = {
    R"({"id":"77","listId":"1","name":"Milk","notes":"2 l","checked":true,"version":4,"checkedAt":"2024-05-01T11:30:00+02:00","updatedAt":"2024-05-01T10:00:00.123456Z","storeId":"8","sectionId":"9"})",
    R"({"id":"1","name":"Week","role":"owner","version":3})",
    R"({"id":"3","name":"Market","version":2,"listId":"1"})",
    R"({"id":"4","storeId":"3","name":"Dairy","version":5,"listId":null})",
    R"({"storeId":"3","sectionId":"4"})",
    R"({"userId":"2","email":"a@b.c","role":"editor","displayName":"Ann"})",
    R"({"type":"add","at":"2024-05-01T09:30:00.000Z","listId":"1","clientId":"c","name":"Milk"})",
    R"({"type":"update","at":"2024-05-01T09:30:00.000Z","listId":"1","itemId":"7","baseVersion":2,"name":"N","notes":"","checked":true,"placement":{"storeId":"s","sectionId":null}})",
    R"({"type":"moveToList","listId":"1","itemId":"7","baseVersion":2,"targetListId":"2","name":"Milk","notes":"x"})",
    R"({"type":"delete","listId":"1","itemId":"7","baseVersion":2})",
    R"({"type":"renameList","listId":"1","baseVersion":3,"name":"Week"})",
    R"({"type":"deleteList","listId":"1","baseVersion":3})",
    R"({"type":"addStore","listId":"1","clientId":"c","name":"Shop"})",
    R"({"type":"renameStore","listId":"1","storeId":"9","baseVersion":1,"name":"Shop"})",
    R"({"type":"deleteStore","listId":"1","storeId":"9","baseVersion":1})",
    R"({"type":"addSection","listId":"1","clientId":"c","storeId":"local-s","name":"Dairy"})",
    R"({"type":"renameSection","listId":"1","sectionId":"4","baseVersion":1,"name":"Dairy"})",
};

// Member names that the mutators remove, replace or add, so that edits land on names the decoders
// read rather than on names they would ignore.
const char* kKeys[] = {"id", "listId", "name", "notes", "checked", "version", "checkedAt", "updatedAt", "storeId",
                       "sectionId", "role", "type", "at", "clientId", "itemId", "baseVersion", "targetListId",
                       "placement", "userId", "email", "displayName"};

// Operation type values, including some that no seed carries ("renameItem", the empty text,
// "ADD"), so that type dispatch also sees unknown and differently cased values.
const char* kTypes[] = {"add", "update", "moveToList", "delete", "renameList", "deleteList", "addStore",
                        "renameStore", "deleteStore", "addSection", "renameSection", "renameItem", "", "ADD"};

// Every draw comes from rng_, so a given seed always yields the same sequence of inputs, and a
// failing run can be repeated with the same seed.
class Fuzzer {
public:
    explicit Fuzzer(quint32 seed) : rng_(seed) {}

    // Returns a value in [0, n); every caller passes a positive n (mangle and mutateDeep check for
    // emptiness first).
    int below(int n) { return static_cast<int>(rng_.bounded(n)); }
    // below(100) yields 0..99, so chance(30) is true for 30 of the 100 values, chance(0) is never
    // true and chance(100) is always true.
    bool chance(int percent) { return below(100) < percent; }

    // A date-time text: mostly near the grammar, sometimes mangled.
    std::string dateText()
    {
        // Draws from 0..max inclusive and pads with leading zeros to at least `digits`, without
        // truncating: num(2, 61) can give "07" or "61", and num(4, 99999) can give five digits.
        auto num = [&](int digits, int max) {
            std::string s = std::to_string(below(max + 1));
            while (static_cast<int>(s.size()) < digits)
                s.insert(s.begin(), '0');
            return s;
        };
        // Months come from 0..13 and days from 0..32, so both zero and past-the-end values occur;
        // the wider ranges (year up to 99999, month and day up to 99) occur only rarely.
        std::string s = num(4, chance(5) ? 99999 : 9999) + "-" + num(2, chance(10) ? 99 : 13) + "-"
            + num(2, chance(10) ? 99 : 32);
        if (chance(85)) {
            // below(3) plus a rare +1 indexes 0..3 of the four-character literal, so the separator
            // is 'T', a space or a lowercase 't'.
            s += "T t "[below(3) + (chance(3) ? 1 : 0)];
            // Hours up to 25 and minutes up to 61 reach past the valid ranges.
            s += num(2, 25) + ":" + num(2, 61);
            if (chance(70)) {
                s += ":" + num(2, 61);
                if (chance(60)) {
                    // One in five fractions uses a comma as the decimal mark.
                    s += chance(80) ? '.' : ',';
                    // Zero to eleven digits, so a bare separator with no digits also occurs.
                    const int n = below(12);
                    for (int i = 0; i < n; ++i)
                        s += static_cast<char>('0' + below(10));
                }
            }
            // Five equally likely endings: "Z", ±hh:mm, ±hhmm, ±hh, or no offset at all (case 4).
            switch (below(5)) {
            case 0: s += "Z"; break;
            case 1: s += (chance(50) ? "+" : "-") + num(2, 25) + ":" + num(2, 61); break;
            case 2: s += (chance(50) ? "+" : "-") + num(2, 25) + num(2, 61); break;
            case 3: s += (chance(50) ? "+" : "-") + num(2, 25); break;
            default: break;
            }
        }
        if (chance(30))
            mangle(s);
        return s;
    }

    // Applies one to three byte edits at random positions below the length: delete a byte, insert
    // any byte value 0..255 (NUL and invalid UTF-8 included), replace a byte, or truncate. On an
    // empty string only the insertion changes anything.
    void mangle(std::string& s)
    {
        const int edits = 1 + below(3);
        for (int i = 0; i < edits; ++i) {
            const int pos = s.empty() ? 0 : below(static_cast<int>(s.size()));
            switch (below(4)) {
            case 0:
                if (!s.empty())
                    s.erase(static_cast<std::size_t>(pos), 1);
                break;
            case 1: s.insert(s.begin() + pos, static_cast<char>(below(256))); break;
            case 2:
                if (!s.empty())
                    s[static_cast<std::size_t>(pos)] = "0123456789-:+TZ.. xé"[below(20)];
                break;
            // Keeps the bytes before pos, so a pos of 0 empties the string.
            default: s = s.substr(0, static_cast<std::size_t>(pos)); break;
            }
        }
    }

    // Past depth 1 only cases 0..8 are drawn, so arrays and objects (cases 9 and 10) stop
    // appearing and nesting stays bounded.
    Json randomValue(int depth = 0)
    {
        switch (below(depth > 1 ? 9 : 11)) {
        case 0: return nullptr;
        case 1: return chance(50);
        // The arithmetic shift spreads magnitudes from the full 64 bits down to small numbers
        // while keeping the sign.
        case 2: return static_cast<std::int64_t>(rng_.generate64()) >> below(63);
        case 3: return rng_.generate64(); // may exceed int64
        case 4: return rng_.generateDouble() * 1000 - 500;
        case 5: return static_cast<double>(below(10)); // a whole float
        case 6: return dateText();
        case 7: return std::string(kTypes[below(std::size(kTypes))]);
        case 8: {
            std::string s;
            const int n = below(8);
            for (int i = 0; i < n; ++i)
                s += static_cast<char>(' ' + below(95));
            return s;
        }
        case 9: {
            Json a = Json::array();
            const int n = below(3);
            for (int i = 0; i < n; ++i)
                a.push_back(randomValue(depth + 1));
            return a;
        }
        default: {
            Json o = Json::object();
            const int n = below(4);
            for (int i = 0; i < n; ++i)
                o[kKeys[below(std::size(kKeys))]] = randomValue(depth + 1);
            return o;
        }
        }
    }

    // A valid seed with a few members removed, replaced or added.
    Json mutatedSeed()
    {
        // Parses a seed afresh on each call, so no edit carries over into later rounds.
        Json j = Json::parse(kSeeds[below(std::size(kSeeds))]);
        // Rarely returns a random value unrelated to any seed, which may not even be an object.
        if (chance(3))
            return randomValue();
        // Zero edits are possible, which leaves the seed valid and gives the decoders some inputs
        // that should succeed.
        const int edits = below(4);
        for (int i = 0; i < edits; ++i) {
            const char* key = kKeys[below(std::size(kKeys))];
            switch (below(3)) {
            // Erasing a key that is absent changes nothing.
            case 0: j.erase(key); break;
            case 1: j[key] = randomValue(); break;
            default:
                // Only an existing string member is mangled; for any other key this edit does
                // nothing.
                if (j.contains(key) && j[key].is_string()) {
                    std::string s = j[key].get<std::string>();
                    mangle(s);
                    // Keep the document valid UTF-8, as any parsed document is.
                    j[key] = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toStdString();
                }
            }
        }
        return j;
    }

    // A random member or element somewhere inside `j` is removed, replaced
    // or (for strings) mangled.
    void mutateDeep(Json& j)
    {
        // Walks down from the root at most six levels and changes exactly one place on the way
        // down.
        Json* node = &j;
        for (int depth = 0; depth < 6; ++depth) {
            // Stops at a scalar or an empty container, or by a 25% chance; control then falls
            // through to the code after the loop, which adds a member if the node is an object.
            if (!(node->is_object() || node->is_array()) || node->empty() || chance(25))
                break;
            auto it = node->begin();
            std::advance(it, below(static_cast<int>(node->size())));
            // With 70% probability it descends into a non-empty child instead of editing it.
            if ((it->is_object() || it->is_array()) && !it->empty() && chance(70)) {
                node = &*it;
                continue;
            }
            switch (below(3)) {
            case 0:
                // Objects are erased by key; arrays are erased by iterator, which shifts the later
                // elements down.
                if (node->is_object())
                    node->erase(it.key());
                else
                    node->erase(it);
                break;
            case 1: *it = randomValue(); break;
            default:
                if (it->is_string()) {
                    std::string s = it->get<std::string>();
                    mangle(s);
                    *it = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toStdString();
                } else {
                    *it = randomValue();
                }
            }
            // Returning here means the member added after the loop happens only when the walk
            // stopped without making an edit.
            return;
        }
        if (node->is_object())
            (*node)[kKeys[below(std::size(kKeys))]] = randomValue();
    }

    // The text of a mutated document, sometimes mangled at the byte level.
    std::string mutatedText()
    {
        // Writes compact text (-1) with non-ASCII left unescaped; the replace handler substitutes
        // invalid UTF-8 instead of throwing from dump.
        std::string s = mutatedSeed().dump(-1, ' ', false, Json::error_handler_t::replace);
        // Byte-level mangling can break the JSON syntax itself, so some texts fail before any
        // decoder runs.
        if (chance(30))
            mangle(s);
        return s;
    }

private:
    QRandomGenerator rng_;
};

// Runs one decoder on one input: decoded (true), DecodeError (false), or a
// test failure for anything else.
bool decodes(const std::function<void()>& decode, const std::string& input, bool& otherFailure)
{
    // otherFailure is only ever set, never cleared, so a single flag collects across many calls
    // and the test checks it once at the end; an unexpected exception also returns false.
    try {
        decode();
        return true;
    } catch (const DecodeError&) {
        return false;
    } catch (const std::exception& e) {
        // The input is printed so a failing case can be reproduced; c_str output stops at the
        // first NUL byte.
        qWarning("Unexpected %s on input: %s", e.what(), input.c_str());
    } catch (...) {
        qWarning("Unexpected exception on input: %s", input.c_str());
    }
    otherFailure = true;
    return false;
}

// KG_FUZZ_SEED overrides the seed; when it is absent or not a number, a fixed constant keeps runs
// repeatable. Each test adds its own offset so the tests draw different streams.
quint32 seed()
{
    bool ok = false;
    const quint32 fromEnv = qEnvironmentVariable("KG_FUZZ_SEED").toUInt(&ok);
    return ok ? fromEnv : 20240501u;
}

constexpr int kRounds = 4000;

} // namespace

class TestDecoderFuzz : public QObject {
    Q_OBJECT
private slots:
    void dateTimes()
    {
        Fuzzer f(seed());
        const ManualClock clock(Instant{});
        bool other = false;
        int ok = 0;
        for (int i = 0; i < kRounds; ++i) {
            const std::string text = f.dateText();
            Instant t;
            // Inputs that fail with DecodeError are simply skipped; only decoded ones are checked
            // further.
            if (!decodes([&] { t = parseDateTime(text); }, text, other))
                continue;
            ++ok;
            // What parses writes back to a text that parses to the same instant.
            const std::string written = formatDateTimeUtf8(t);
            // Parsing the written text gives back the same instant, and writing it again gives the
            // same text, so the written form is a fixed point.
            QCOMPARE(parseDateTime(written), t);
            QCOMPARE(formatDateTimeUtf8(parseDateTime(written)), written);
        }
        QVERIFY(!other);
        // The generator reaches both outcomes.
        QVERIFY(ok > kRounds / 10);
        QVERIFY(ok < kRounds * 9 / 10);
    }

    void records()
    {
        Fuzzer f(seed() + 1);
        bool other = false;
        int ok = 0, failed = 0;
        for (int i = 0; i < kRounds; ++i) {
            const std::string text = f.mutatedText();
            // With exceptions disabled, unparseable text yields a discarded value instead of
            // throwing.
            const Json j = Json::parse(text, nullptr, false);
            // The document parser takes a NUL byte for the end of the text;
            // the streamed reader refuses it. Compare them only without one.
            const bool comparable = text.find('\0') == std::string::npos;
            // Each record kind through the document and through the streamed
            // reader; both must agree, and both encoders must write the same.
            const auto run = [&](auto viaDocument, auto viaStream) {
                // Each path produces encoded text. The document result is decoded once more to
                // check that encoding is stable; the streamed result is compared with it only when
                // both paths succeed.
                std::string fromDocument, fromStream;
                bool docOk = false;
                if (!j.is_discarded()) {
                    // A document that failed to parse is never decoded, so docOk stays false for
                    // it.
                    docOk = decodes([&] { fromDocument = viaDocument(j); }, text, other);
                    if (docOk)
                        QCOMPARE(viaDocument(Json::parse(fromDocument)), fromDocument);
                }
                bool duplicate = false;
                const bool streamOk = decodes(
                    [&] {
                        try {
                            JsonReader r(text);
                            fromStream = viaStream(r);
                            // finish runs inside the same guard, so a failure it reports counts as
                            // a streamed decode failure.
                            r.finish();
                        } catch (const DecodeError& e) {
                            // A repeated member is recognised by the error message; rethrowing
                            // keeps it counted as a DecodeError.
                            duplicate = e.message().contains("duplicate member");
                            throw;
                        }
                    },
                    text, other);
                // The streamed reader refuses repeated members, which the
                // document parser lets the last one win.
                if (!duplicate && comparable) {
                    if (docOk != streamOk)
                        qWarning("Readers disagree on: %s", text.c_str());
                    QCOMPARE(streamOk, docOk);
                }
                if (docOk && streamOk)
                    QCOMPARE(fromStream, fromDocument);
                // Counts come only from the document path, once for each of the five record kinds
                // in every round.
                docOk ? ++ok : ++failed;
            };
            // Wraps a (reader, writer) function into a reader-to-text function, so both paths
            // return text that can be compared as strings.
            const auto streamed = [](auto read) {
                return [read](JsonReader& r) {
                    std::string out;
                    JsonWriter w(out);
                    read(r, w);
                    return out;
                };
            };
            run([](const Json& x) { return ListItem::fromJson(x).toJson().dump(); },
                streamed([](JsonReader& r, JsonWriter& w) { ListItem::readJson(r).writeJson(w); }));
            run([](const Json& x) { return ShoppingList::fromJson(x).toJson().dump(); },
                streamed([](JsonReader& r, JsonWriter& w) { ShoppingList::readJson(r).writeJson(w); }));
            run([](const Json& x) { return Store::fromJson(x).toJson().dump(); },
                streamed([](JsonReader& r, JsonWriter& w) { Store::readJson(r).writeJson(w); }));
            run([](const Json& x) { return Section::fromJson(x).toJson().dump(); },
                streamed([](JsonReader& r, JsonWriter& w) { Section::readJson(r).writeJson(w); }));
            run(
                [](const Json& x) {
                    const auto p = ItemPlacement::fromJson(x);
                    // An absent placement is written as "null" to match the streamed writer's null
                    // value.
                    return p ? p->toJson().dump() : std::string("null");
                },
                streamed([](JsonReader& r, JsonWriter& w) {
                    if (const auto p = ItemPlacement::readJson(r))
                        p->writeJson(w);
                    else
                        w.nullValue();
                }));
            // Any value: skipping it in the reader accepts what the parser accepts.
            {
                // Checks only the reader's grammar: skipValue reads any value without decoding it.
                bool skipped = true;
                try {
                    JsonReader r(text);
                    r.skipValue();
                    r.finish();
                } catch (const DecodeError& e) {
                    skipped = false;
                    // The hex dump is added because the text may hold unprintable bytes.
                    if (comparable && !j.is_discarded())
                        qWarning("Reader refuses (%s): %s [%s]", e.what(), text.c_str(),
                                 QByteArray::fromStdString(text).toHex().constData());
                }
                // For texts without a NUL byte, the reader must skip exactly when the parser
                // accepts.
                if (comparable)
                    QCOMPARE(skipped, !j.is_discarded());
            }
            const auto member = [](const Json& x) {
                // Members are never encoded; rebuild the object to compare.
                const auto m = ListMember::fromJson(x);
                return Json{{"userId", m.userId().toStdString()},
                            {"email", m.email().toStdString()},
                            {"role", m.role().toStdString()},
                            {"displayName", jsonfield::str(m.displayName())}}
                    .dump();
            };
            if (!j.is_discarded()) {
                std::string encoded;
                if (decodes([&] { encoded = member(j); }, text, other))
                    QCOMPARE(member(Json::parse(encoded)), encoded);
            }
            // A QCOMPARE inside the lambdas returns only from that lambda, so the loop stops here
            // after the first failed round instead of running on.
            if (QTest::currentTestFailed())
                return;
        }
        QVERIFY(!other);
        // Both outcomes must occur often enough that the generator exercises both paths.
        QVERIFY(ok > 100);
        QVERIFY(failed > 100);
    }

    // Whole cache snapshots, mutated anywhere inside.
    void snapshots()
    {
        Fuzzer f(seed() + 4);
        // A fixed clock makes both decodes of a snapshot see the same instant.
        const ManualClock clock(Instant(sys_days(year(2024) / 5 / 1)));
        Json base = Json::object();
        base["version"] = 1;
        base["owner"] = nullptr;
        base["lists"] = Json::array({Json::parse(kSeeds[1])});
        // The same item seed appears twice under list "1", so even the base holds two rows with
        // one id.
        base["items"] = Json::object({{"1", Json::array({Json::parse(kSeeds[0]), Json::parse(kSeeds[0])})}});
        base["stores"] = Json::object({{"1", Json::array({Json::parse(kSeeds[2])})}});
        base["sections"] = Json::object({{"1", Json::array({Json::parse(kSeeds[3])})}});
        Json ops = Json::array();
        // Index 6 to the end covers every operation seed.
        for (int i = 6; i < static_cast<int>(std::size(kSeeds)); ++i)
            ops.push_back(Json::parse(kSeeds[i]));
        base["ops"] = ops;
        // The unmutated snapshot decodes.
        CacheSnapshot::fromJson(base, clock);
        bool other = false;
        int ok = 0, failed = 0;
        // Whole snapshots are larger, so only a quarter as many rounds are run.
        for (int i = 0; i < kRounds / 4; ++i) {
            // A fresh copy each round keeps mutations from piling up across rounds.
            Json j = base;
            const int edits = 1 + f.below(3);
            for (int e = 0; e < edits; ++e)
                f.mutateDeep(j);
            std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
            if (f.chance(20))
                f.mangle(text);
            std::string encoded;
            if (decodes([&] { encoded = CacheSnapshot::fromJsonText(text, clock).toJsonText(); }, text, other)) {
                ++ok;
                // Re-decoding the encoded text must reproduce it exactly.
                QCOMPARE(CacheSnapshot::fromJsonText(encoded, clock).toJsonText(), encoded);
            } else {
                ++failed;
            }
        }
        QVERIFY(!other);
        QVERIFY(ok > 50);
        QVERIFY(failed > 50);
    }

    // Strings with escapes, control characters and non-ASCII text: the
    // streamed writer writes what the document writer writes, and the reader
    // reads it back.
    void textEscapes()
    {
        Fuzzer f(seed() + 3);
        for (int i = 0; i < kRounds; ++i) {
            QString name;
            const int n = f.below(12);
            for (int k = 0; k < n; ++k) {
                switch (f.below(5)) {
                // Control characters 0x00..0x1F, which a writer has to escape.
                case 0: name += QChar(char16_t(f.below(0x20))); break;
                // Non-ASCII characters from 0x80 to 0x307F.
                case 1: name += QChar(char16_t(0x80 + f.below(0x3000))); break;
                // A character outside the Basic Multilingual Plane, held in a QString as a
                // surrogate pair.
                case 2: name += QString::fromUcs4(U"\U0001F34E"); break;
                case 3: name += QChar(u"\"/\\"[f.below(2)]); break;
                default: name += QChar(char16_t(0x20 + f.below(95)));
                }
            }
            // The same text serves as both name and notes, so both fields pass through escaping.
            const ListItem item("1", "2", name, name, false, 1);
            std::string streamed;
            JsonWriter w(streamed);
            item.writeJson(w);
            // The streamed writer must produce byte-for-byte what dumping the document produces.
            QCOMPARE(streamed, item.toJson().dump());
            JsonReader r(streamed);
            QCOMPARE(ListItem::readJson(r).name(), name);
        }
    }

    void operations()
    {
        Fuzzer f(seed() + 2);
        const ManualClock clock(Instant(sys_days(year(2024) / 5 / 1)));
        bool other = false;
        int ok = 0, failed = 0;
        for (int i = 0; i < kRounds; ++i) {
            const std::string text = f.mutatedText();
            const Json j = Json::parse(text, nullptr, false);
            // Texts that do not parse are skipped and counted neither as successes nor as
            // failures.
            if (j.is_discarded())
                continue;
            PendingOpPtr op;
            if (decodes([&] { op = PendingOp::decode(j, clock); }, text, other)) {
                ++ok;
                const std::string encoded = op->toJson().dump();
                // Decoding the encoded operation and encoding it again must give the same text.
                QCOMPARE(PendingOp::decode(Json::parse(encoded), clock)->toJson().dump(), encoded);
            } else {
                ++failed;
            }
        }
        QVERIFY(!other);
        QVERIFY(ok > 100);
        // Both outcomes must occur more than 100 times.
        QVERIFY(failed > 100);
    }
};

QTEST_GUILESS_MAIN(TestDecoderFuzz)
#include "tst_decoder_fuzz.moc"
