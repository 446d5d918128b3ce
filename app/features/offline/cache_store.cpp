/*
 * Turns a snapshot of cached rows and pending operations into JSON text and back, and keeps one
 * such text per owner in the preferences store. toJsonText streams rows through a writer, while
 * each operation goes through a parsed document made by its own toJson. fromJsonText walks the
 * text once with a pull reader and throws DecodeError on bad input. SharedPrefsCacheStore decodes
 * on a QtConcurrent worker when reading, and hands encoding to the preferences store's
 * setStringComputed when writing. A stored text that fails to decode is removed only after a
 * flush, and only if it is still the text that was read.
 */
#include "app/features/offline/cache_store.h"

#include "platform/preferences.h"

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace kg {

namespace {

// Writes the map as an object keyed by list id, in the map's insertion order. A null row list is
// written as an empty array, so it reads back as an empty list rather than as null.
template <class T>
void writeRowMap(JsonWriter& w, const RowMap<T>& map)
{
    w.beginObject();
    for (const auto& [listId, rows] : map) {
        w.keyText(listId);
        w.beginArray();
        if (rows)
            for (const auto& row : *rows)
                row.writeJson(w);
        w.endArray();
    }
    w.endObject();
}

// Reads the object that writeRowMap writes. A list id that appears twice replaces the earlier rows
// through RowMap::set, so the list keeps its first position.
template <class T>
RowMap<T> readRowMap(JsonReader& r, const char* what)
{
    RowMap<T> map;
    r.beginObject(what);
    std::string_view key;
    while (r.nextKey(key)) {
        // Keep the key: reading the rows reuses the reader's buffers.
        const QString listId = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
        std::vector<T> rows;
        r.beginArray(what);
        while (r.nextElement())
            rows.push_back(T::readJson(r));
        map.set(listId, std::move(rows));
    }
    return map;
}

} // namespace

std::string CacheSnapshot::toJsonText() const
{
    std::string out;
    // The estimate counts only item rows: with 10 items it reserves 256 + 200 × 10 = 2256 bytes.
    // Lists, stores, sections and operations simply grow the string as needed.
    out.reserve(256 + 200 * [&] {
        std::size_t n = 0;
        for (const auto& [id, rows] : items)
            n += rows ? rows->size() : 0;
        return n;
    }());
    JsonWriter w(out);
    w.beginObject();
    // The version is always written as 1; fromJsonText skips it without checking.
    w.key("version");
    w.value(1);
    w.key("owner");
    w.value(owner);
    w.key("lists");
    w.beginArray();
    if (lists)
        for (const auto& list : *lists)
            list.writeJson(w);
    w.endArray();
    w.key("items");
    writeRowMap(w, items);
    w.key("stores");
    writeRowMap(w, stores);
    w.key("sections");
    writeRowMap(w, sections);
    w.key("ops");
    w.beginArray();
    for (const auto& op : ops)
        w.raw(op->toJson().dump(-1, ' ', false, Json::error_handler_t::replace));
    w.endArray();
    w.endObject();
    return out;
}

// Goes through the text and a full reparse, so the result matches exactly what fromJsonText reads.
Json CacheSnapshot::toJson() const
{
    return Json::parse(toJsonText());
}

CacheSnapshot CacheSnapshot::fromJsonText(std::string_view text, const Clock& clock)
{
    constexpr const char* what = "CacheSnapshot";
    CacheSnapshot s;
    // Only lists, items and ops are required. Stores and sections may be missing or null, and then
    // stay empty.
    bool hasLists = false, hasItems = false, hasOps = false;
    JsonReader r(text);
    r.beginObject(what);
    std::string_view key;
    while (r.nextKey(key)) {
        if (key == "owner") {
            s.owner = jsontext::optionalString(r, key, what);
        } else if (key == "lists") {
            std::vector<ShoppingList> lists;
            r.beginArray(what);
            while (r.nextElement())
                lists.push_back(ShoppingList::readJson(r));
            s.lists = std::make_shared<const std::vector<ShoppingList>>(std::move(lists));
            hasLists = true;
        } else if (key == "items") {
            s.items = readRowMap<ListItem>(r, what);
            hasItems = true;
        } else if (key == "stores" || key == "sections") {
            const bool stores = key == "stores";
            // A null stores or sections member clears that map instead of failing.
            if (r.peek() == JsonReader::Kind::Null) {
                r.readNull();
                stores ? s.stores.clear() : s.sections.clear();
            } else if (stores) {
                s.stores = readRowMap<Store>(r, what);
            } else {
                s.sections = readRowMap<Section>(r, what);
            }
        } else if (key == "ops") {
            // Cleared so that a repeated "ops" key replaces the earlier operations instead of
            // appending to them.
            s.ops.clear();
            r.beginArray(what);
            while (r.nextElement()) {
                // Operations are few; decode each through a document.
                const std::string_view raw = r.skipValue();
                Json j;
                try {
                    j = Json::parse(raw);
                } catch (const Json::exception& e) {
                    throw DecodeError(std::string(what) + ": invalid operation: " + e.what());
                }
                PendingOpPtr op = PendingOp::decode(j, clock);
                // An explicit "at" string overrides the time that decode assigned, so an operation
                // keeps its own time across restarts.
                if (const auto at = j.find("at"); at != j.end() && at->is_string())
                    op->at = parseDateTime(std::string_view(at->get_ref<const std::string&>()));
                s.ops.push_back(std::move(op));
            }
            hasOps = true;
        } else {
            // "version" and anything else: not checked.
            r.skipValue();
        }
    }
    r.finish();
    if (!hasLists)
        jsontext::missingMember("lists", what);
    if (!hasItems)
        jsontext::missingMember("items", what);
    if (!hasOps)
        jsontext::missingMember("ops", what);
    return s;
}

// Dumps with invalid UTF-8 replaced, then reuses the streaming decoder, so both entry points share
// one set of decoding rules.
CacheSnapshot CacheSnapshot::fromJson(const Json& j, const Clock& clock)
{
    return fromJsonText(j.dump(-1, ' ', false, Json::error_handler_t::replace), clock);
}

// SharedPrefsCacheStore

SharedPrefsCacheStore::SharedPrefsCacheStore(std::shared_ptr<Preferences> preferences,
                                             std::shared_ptr<const Clock> clock)
    : preferences_(std::move(preferences)), clock_(std::move(clock))
{
}

// For example, owner "42" gives the key "grocerly.cache.v1.42". clear() uses this with "guest".
QString SharedPrefsCacheStore::keyFor(const QString& owner)
{
    return QStringLiteral("grocerly.cache.v1.") + owner;
}

QCoro::Task<std::optional<CacheSnapshot>> SharedPrefsCacheStore::read(QString owner)
{
    // Holding copies of the shared pointers keeps the preferences store and the clock alive in the
    // coroutine frame across suspensions.
    auto prefs = preferences_;
    auto clock = clock_;
    const QString key = keyFor(owner);
    // A missing key reads as no snapshot, and no worker is started.
    const std::optional<QString> text = prefs->getString(key);
    if (!text)
        co_return std::nullopt;
    // Decoding a large snapshot stays off the UI thread.
    struct Outcome {
        std::optional<CacheSnapshot> snapshot;
        QString error;
    };
    // (Temporaries stay out of co_await expressions: GCC 12 may destroy
    // them twice.)
    QFuture<Outcome> decoding = QtConcurrent::run([text = *text, clock]() {
        Outcome o;
        // Only DecodeError is turned into an error message; in that case the snapshot stays empty.
        try {
            const QByteArray utf8 = text.toUtf8();
            o.snapshot = CacheSnapshot::fromJsonText(
                std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), *clock);
        } catch (const DecodeError& e) {
            o.error = e.message();
        }
        return o;
    });
    Outcome outcome = co_await decoding;
    if (outcome.snapshot)
        co_return std::move(outcome.snapshot);
    // A snapshot that cannot be decoded is dropped. Remove it only if it is
    // still the stored text once earlier writes have landed, so a newer
    // snapshot written meanwhile is never removed.
    qWarning("Discarding the unreadable cache snapshot \"%s\": %s", qPrintable(key), qPrintable(outcome.error));
    QFuture<bool> flushed = prefs->flush();
    co_await flushed;
    // If the key is gone or now holds a different text, nothing is removed, and the read still
    // returns none.
    if (prefs->getString(key) == text) {
        QFuture<bool> removed = prefs->remove(key);
        co_await removed;
    }
    co_return std::nullopt;
}

// The lambda holds the snapshot's shared pointer, so the snapshot lives until encoding runs. The
// task completes with the preferences store's own result.
QCoro::Task<bool> SharedPrefsCacheStore::write(QString owner, std::shared_ptr<const CacheSnapshot> snapshot)
{
    auto prefs = preferences_;
    // The snapshot is immutable; encoding it on the worker races nothing.
    QFuture<bool> done = prefs->setStringComputed(keyFor(owner), [snapshot]() {
        const std::string text = snapshot->toJsonText();
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    });
    co_return co_await done;
}

// Only the guest's key is removed; snapshots stored under user ids stay in place.
QCoro::Task<bool> SharedPrefsCacheStore::clear()
{
    auto prefs = preferences_;
    QFuture<bool> removed = prefs->remove(keyFor(QStringLiteral("guest")));
    co_return co_await removed;
}

} // namespace kg
