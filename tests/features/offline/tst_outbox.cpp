/*
 * Tests for the offline outbox, the queue of pending list, item, store and section changes. Each
 * slot builds an Outbox on the shared ManualClock that init() resets to kT0, calls its queueing
 * methods, and compares the queue with expected lines; describe() renders one line per operation.
 * Those lines show how later changes fold into, drop or rewrite earlier ones. An operation taken
 * by takeNext stays visible through all() and pendingCount() until clearInFlight, requeueInFlight
 * or prepend settles it. The last slots check client ids, the JSON encoding and decoding of each
 * operation kind, and the DecodeError messages.
 */
#include "app/features/offline/outbox.h"
#include "app/features/offline/pending_op.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace kg;
using namespace std::chrono;

namespace {

// The fixed start time. It equals the "at" value in every jsonRoundTrip row, so decoding with the
// clock standing here stamps the same instant the row carries.
const Instant kT0 = Instant(sys_days(year(2024) / 5 / 1)) + hours(9) + minutes(30);

// One line per operation, enough to compare whole queues at a glance.
QString describe(const PendingOp& op)
{
    // type() is the kind's wire name ("update", "renameList", ...), the same string the JSON
    // "type" member holds; the list id follows, giving for example "update 1".
    QString s = QString::fromLatin1(op.type()) + ' ' + op.listId;
    // asItemOp is non-null for operations that address one item at a base version, giving
    // "item=5@3" for item 5 at base 3.
    if (const auto* item = asItemOp(&op))
        s += QStringLiteral(" item=%1@%2").arg(item->itemId).arg(item->baseVersion);
    // List-level operations add only their base, as in "renameList 1 @4". Store and section
    // operations carry their own ids and bases, which the switch below adds.
    if (const auto* list = asListOp(&op))
        s += QStringLiteral(" @%1").arg(list->baseVersion);
    // Kinds without a case, item and list deletions, add nothing beyond the parts above.
    switch (op.kind()) {
    case OpKind::AddItem: {
        const auto& o = static_cast<const AddItemOp&>(op);
        s += QStringLiteral(" client=%1 name=%2").arg(o.clientId, o.name);
        break;
    }
    case OpKind::UpdateItem: {
        const auto& o = static_cast<const UpdateItemOp&>(op);
        // Only members the update sets are printed, so an unset field and one never touched look
        // alike. Notes that are set but empty print "notes=" with nothing after it.
        if (o.name)
            s += " name=" + *o.name;
        if (o.notes)
            s += " notes=" + *o.notes;
        if (o.checked)
            s += *o.checked ? " checked" : " unchecked";
        if (o.placement)
            s += QStringLiteral(" place=%1/%2")
                     .arg(o.placement->storeId().value_or("-"), o.placement->sectionId().value_or("-"));
        break;
    }
    // A move shows only its target list; its name and notes are covered by the JSON rows instead.
    case OpKind::MoveToList: s += " to=" + static_cast<const MoveToListOp&>(op).targetListId; break;
    case OpKind::RenameList: s += " name=" + static_cast<const RenameListOp&>(op).name; break;
    case OpKind::AddStore: {
        const auto& o = static_cast<const AddStoreOp&>(op);
        s += QStringLiteral(" client=%1 name=%2").arg(o.clientId, o.name);
        break;
    }
    case OpKind::RenameStore: {
        const auto& o = static_cast<const RenameStoreOp&>(op);
        s += QStringLiteral(" store=%1@%2 name=%3").arg(o.storeId).arg(o.baseVersion).arg(o.name);
        break;
    }
    case OpKind::DeleteStore: {
        const auto& o = static_cast<const DeleteStoreOp&>(op);
        s += QStringLiteral(" store=%1@%2").arg(o.storeId).arg(o.baseVersion);
        break;
    }
    case OpKind::AddSection: {
        const auto& o = static_cast<const AddSectionOp&>(op);
        s += QStringLiteral(" client=%1 store=%2 name=%3").arg(o.clientId, o.storeId, o.name);
        break;
    }
    case OpKind::RenameSection: {
        const auto& o = static_cast<const RenameSectionOp&>(op);
        s += QStringLiteral(" section=%1@%2 name=%3").arg(o.sectionId).arg(o.baseVersion).arg(o.name);
        break;
    }
    default: break;
    }
    return s;
}

// all() yields the in-flight operation first and then the queue, as
// updateNeverChangesTheOperationInFlight shows, so these lists include an operation taken by
// takeNext.
QStringList describe(const Outbox& box)
{
    QStringList out;
    for (const auto& op : box.all())
        out << describe(*op);
    return out;
}

} // namespace

// Qt Test runs init() before each slot, so every test gets a fresh clock at kT0. It shares that
// clock with the Outbox it builds, which stamps each operation from it.
class TestOutbox : public QObject {
    Q_OBJECT

    std::shared_ptr<ManualClock> clock;

private slots:
    void init() { clock = std::make_shared<ManualClock>(kT0); }

    void clientIds()
    {
        // A client id must be exactly 32 lowercase hex digits, and 200 draws must all be distinct.
        const QRegularExpression hex32("^[0-9a-f]{32}$");
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const QString id = newClientId();
            QVERIFY2(hex32.match(id).hasMatch(), qPrintable(id));
            seen.insert(id);
        }
        QCOMPARE(seen.size(), 200);
        // localIdFor only prefixes "local-". isLocalId accepts that exact prefix, so a numeric
        // server id and the capitalised "Local-1" are both rejected.
        QCOMPARE(localIdFor("abc"), QString("local-abc"));
        QVERIFY(isLocalId(localIdFor(newClientId())));
        QVERIFY(!isLocalId("12"));
        QVERIFY(!isLocalId("Local-1"));
    }

    void checkRenameUncheckFoldIntoOneUpdate()
    {
        Outbox box(clock);
        // The arguments are item id, list id and base version, then the optional checked, name,
        // notes and placement in that order.
        box.updateItem("5", "1", 3, true);
        clock->advance(seconds(10));
        box.updateItem("5", "1", 3, std::nullopt, QString("Oat milk"));
        clock->advance(seconds(10));
        box.updateItem("5", "1", 3, false);
        // The three updates of item 5 at base 3 fold into one operation. The name from the second
        // survives, and the third's unchecked overrides the first's checked.
        QCOMPARE(describe(box), QStringList{"update 1 item=5@3 name=Oat milk unchecked"});
        // Folding moves the operation's time to the latest change: two 10-second steps put it at
        // kT0 + 20 s.
        QCOMPARE(box.queue().front()->at, kT0 + seconds(20));
        // Another item gets its own operation.
        box.updateItem("6", "1", 1, std::nullopt, std::nullopt, QString(""));
        QCOMPARE(box.queue().size(), 2u);
        QCOMPARE(describe(*box.queue().back()), QString("update 1 item=6@1 notes="));
    }

    void updateNeverChangesTheOperationInFlight()
    {
        Outbox box(clock);
        box.updateItem("5", "1", 3, true);
        // takeNext hands out the front operation, and inFlight() returns that same pointer until
        // it is settled.
        const auto flying = box.takeNext();
        QVERIFY(flying);
        QCOMPARE(box.inFlight(), flying);
        // The flying operation may already be on its way, so a change to the same item and base is
        // queued as a second operation instead of altering it.
        box.updateItem("5", "1", 3, std::nullopt, QString("New"));
        QCOMPARE(describe(*flying), QString("update 1 item=5@3 checked"));
        // pendingCount includes the in-flight operation: one flying plus one queued gives 2.
        QCOMPARE(box.pendingCount(), 2);
        QCOMPARE(describe(box), (QStringList{"update 1 item=5@3 checked", "update 1 item=5@3 name=New"}));
    }

    void requeueFoldsUpdatesOfTheSameBase()
    {
        Outbox box(clock);
        box.updateItem("5", "1", 3, true);
        box.takeNext();
        box.updateItem("5", "1", 3, std::nullopt, QString("New"), std::nullopt, ItemPlacement(QString("s1")));
        box.renameList("1", "A", 4);
        // Putting the flight back at the front folds the queued update of item 5 at base 3 into
        // it. Checked comes from the flight, and name and placement come from the later change.
        // The list rename, which concerns another record, stays behind it.
        box.requeueInFlight();
        QVERIFY(!box.inFlight());
        QCOMPARE(describe(box), (QStringList{"update 1 item=5@3 name=New checked place=s1/-", "renameList 1 @4 name=A"}));
    }

    void requeueKeepsUpdatesOfAnotherBase()
    {
        Outbox box(clock);
        box.updateItem("5", "1", 3, true);
        box.takeNext();
        // Base 4 differs from the flying base 3, so requeueing cannot merge the two; both stay, in
        // queue order.
        box.updateItem("5", "1", 4, false);
        box.requeueInFlight();
        QCOMPARE(describe(box), (QStringList{"update 1 item=5@3 checked", "update 1 item=5@4 unchecked"}));
    }

    void requeueFoldsRenamesFromTheBack()
    {
        Outbox box(clock);
        // Three renames of one store against one base, queued around a flight:
        // the earliest position survives with the last name.
        box.renameStore("1", "A", "9", 2);
        // The first rename of store 9 goes into flight, so the later rename of store 9 finds
        // nothing queued to fold into.
        box.takeNext();
        // prepend puts each operation at the front of the queue, so Y ends up ahead of X.
        box.prepend(std::make_shared<RenameSectionOp>("1", kT0, "4", 1, "X"));
        box.prepend(std::make_shared<RenameSectionOp>("1", kT0, "4", 1, "Y"));
        box.renameStore("1", "B", "9", 2); // folds into nothing queued: appended
        QCOMPARE(box.queue().size(), 3u);
        box.requeueInFlight();
        // After the requeue the queue holds store A, section Y, section X and store B. Each pair
        // folds into its earlier position and keeps the later name, giving store B and section X.
        QCOMPARE(describe(box),
                 (QStringList{"renameStore 1 store=9@2 name=B", "renameSection 1 section=4@1 name=X"}));
    }

    void deletingAnItemNeverSentLeavesNothing()
    {
        Outbox box(clock);
        // addItem queues a creation under client id c1. Until the server answers, the item is
        // addressed as localIdFor("c1") with base 0.
        box.addItem("c1", "1", "Milk");
        box.updateItem(localIdFor("c1"), "1", 0, std::nullopt, std::nullopt, std::nullopt, ItemPlacement("s", "x"));
        box.updateItem("7", "1", 2, true);
        // Deleting an item that exists only locally removes its creation and every queued update
        // of it, and queues no delete; item 7's update is left alone.
        box.deleteItem(localIdFor("c1"), "1", 0);
        QCOMPARE(describe(box), QStringList{"update 1 item=7@2 checked"});
    }

    void deletingAServerItemQueuesOneDelete()
    {
        Outbox box(clock);
        box.updateItem("7", "1", 2, true);
        // Deleting a server item drops its queued update and queues one delete; the repeated
        // delete adds nothing.
        box.deleteItem("7", "1", 2);
        box.deleteItem("7", "1", 2);
        QCOMPARE(describe(box), QStringList{"delete 1 item=7@2"});
    }

    void moveToListDropsUpdates()
    {
        Outbox box(clock);
        box.updateItem("7", "1", 2, true);
        box.updateItem("8", "1", 2, true);
        // The arguments are item id, source list, name, notes, target list and base version. The
        // move drops item 7's queued update, keeps item 8's and is appended at the end.
        box.moveToList("7", "1", "Milk", QString("2 l"), "2", 2);
        QCOMPARE(describe(box), (QStringList{"update 1 item=8@2 checked", "moveToList 1 item=7@2 to=2"}));
    }

    void listRenamesAndDeletes()
    {
        Outbox box(clock);
        box.renameList("1", "A", 3);
        // Same list and same base, so the second rename folds into the first and only its name
        // remains.
        box.renameList("1", "B", 3);
        QCOMPARE(describe(box), QStringList{"renameList 1 @3 name=B"});
        box.updateItem("7", "1", 2, true);
        box.addStore("c", "1", "Shop");
        box.updateItem("8", "2", 1, true);
        // Deleting list 1 removes every queued operation of that list: its rename, item 7's update
        // and the store creation. List 2's update stays ahead of the appended deletion.
        box.deleteList("1", 3);
        QCOMPARE(describe(box), (QStringList{"update 2 item=8@1 checked", "deleteList 1 @3"}));
        // A rename queued after the deletion is discarded, and the queue is unchanged.
        box.renameList("1", "C", 3);
        QCOMPARE(describe(box), (QStringList{"update 2 item=8@1 checked", "deleteList 1 @3"}));
    }

    void storesCreatedOnTheDevice()
    {
        Outbox box(clock);
        box.addStore("s", "1", "Shop");
        // addSection's last argument is the store; here x goes into the store still being created,
        // while y goes into the server's store 9.
        box.addSection("x", "1", "Dairy", localIdFor("s"));
        box.addSection("y", "1", "Bakery", "9");
        box.updateItem("7", "1", 2, std::nullopt, std::nullopt, std::nullopt,
                       ItemPlacement(localIdFor("s"), localIdFor("x")));
        // Renaming a local store or section at base 0 rewrites the name inside its queued creation
        // instead of queuing a rename: Shop becomes Market, Dairy becomes Milk.
        box.renameStore("1", "Market", localIdFor("s"), 0);
        box.renameSection("1", "Milk", localIdFor("x"), 0);
        QCOMPARE(describe(box), (QStringList{"addStore 1 client=s name=Market",
                                             "addSection 1 client=x store=local-s name=Milk",
                                             "addSection 1 client=y store=9 name=Bakery",
                                             "update 1 item=7@2 place=local-s/local-x"}));
        // Deleting the local store removes its creation and the creation of section x inside it.
        // Section y belongs to another store and stays.
        box.deleteStore("1", localIdFor("s"), 0);
        // The placement stays; the push drops it.
        QCOMPARE(describe(box), (QStringList{"addSection 1 client=y store=9 name=Bakery",
                                             "update 1 item=7@2 place=local-s/local-x"}));
    }

    void storesOfTheServer()
    {
        Outbox box(clock);
        box.renameStore("1", "A", "9", 2);
        // Renames of store 9 and of section 4 at one base fold, keeping B and Y.
        box.renameStore("1", "B", "9", 2);
        box.renameSection("1", "X", "4", 1);
        box.renameSection("1", "Y", "4", 1);
        QCOMPARE(describe(box), (QStringList{"renameStore 1 store=9@2 name=B", "renameSection 1 section=4@1 name=Y"}));
        // Deleting store 9 drops its queued rename, and the deletion is appended after the section
        // rename, which is kept.
        box.deleteStore("1", "9", 2);
        QCOMPARE(describe(box), (QStringList{"renameSection 1 section=4@1 name=Y", "deleteStore 1 store=9@2"}));
    }

    void resolveLocalIdReaddressesQueuedOperations()
    {
        Outbox box(clock);
        box.addStore("s", "1", "Shop");
        box.addSection("x", "1", "Dairy", localIdFor("s"));
        box.addItem("c", "1", "Milk");
        box.updateItem(localIdFor("c"), "1", 0, std::nullopt, std::nullopt, std::nullopt,
                       ItemPlacement(localIdFor("s"), localIdFor("x")));
        box.renameStore("1", "Other", "77", 1);

        // The store is accepted.
        box.takeNext();
        box.clearInFlight();
        box.resolveLocalId(localIdFor("s"), "40", 1);
        // The section's store and the item's placement now name store 40. The section and the item
        // still carry local ids, and the unrelated rename of store 77 is untouched.
        QCOMPARE(describe(box), (QStringList{"addSection 1 client=x store=40 name=Dairy", "add 1 client=c name=Milk",
                                             "update 1 item=local-c@0 place=40/local-x",
                                             "renameStore 1 store=77@1 name=Other"}));
        // Then the section, then the item.
        box.takeNext();
        box.clearInFlight();
        box.resolveLocalId(localIdFor("x"), "41", 1);
        box.takeNext();
        box.clearInFlight();
        // Resolving the item sets both its id and its base, so local-c@0 becomes 42@1. The
        // placement, now 40/41, no longer names anything local.
        box.resolveLocalId(localIdFor("c"), "42", 1);
        QCOMPARE(describe(box), (QStringList{"update 1 item=42@1 place=40/41", "renameStore 1 store=77@1 name=Other"}));
        // An id that matches nothing changes nothing.
        box.resolveLocalId("local-none", "1", 9);
        QCOMPARE(describe(box), (QStringList{"update 1 item=42@1 place=40/41", "renameStore 1 store=77@1 name=Other"}));
    }

    void resolveLocalIdOfStoreAndSectionOperations()
    {
        Outbox box(clock);
        // These operations are built directly, as a restored queue could hold them; prepend
        // reverses their order.
        box.prepend(std::make_shared<RenameStoreOp>("1", kT0, "local-s", 0, "A"));
        box.prepend(std::make_shared<DeleteStoreOp>("1", kT0, "local-s", 0));
        box.prepend(std::make_shared<RenameSectionOp>("1", kT0, "local-x", 0, "B"));
        // The new version becomes the base of every operation on the store, the rename and the
        // deletion alike (0 becomes 3), and the section's base becomes 4. Order and count stay as
        // they were.
        box.resolveLocalId("local-s", "10", 3);
        box.resolveLocalId("local-x", "11", 4);
        QCOMPARE(describe(box), (QStringList{"renameSection 1 section=11@4 name=B", "deleteStore 1 store=10@3",
                                             "renameStore 1 store=10@3 name=A"}));
    }

    void advanceVersions()
    {
        Outbox box(clock);
        box.updateItem("7", "1", 2, true);
        box.deleteItem("8", "1", 2);
        box.renameList("1", "A", 2);
        box.renameStore("1", "S", "9", 2);
        box.deleteStore("1", "10", 2);
        box.renameSection("1", "X", "4", 2);
        // advanceVersion(id, from, to) rebases only operations of that record whose base equals
        // from, so item 7 goes from 2 to 3.
        box.advanceVersion("7", 2, 3);
        box.advanceVersion("8", 1, 9); // wrong "from": unchanged
        // List, store and section versions advance the same way, each matched on id and old base.
        box.advanceListVersion("1", 2, 5);
        box.advanceStoreVersion("9", 2, 6);
        box.advanceStoreVersion("10", 2, 6); // a queued deletion keeps its base
        box.advanceSectionVersion("4", 2, 7);
        QCOMPARE(describe(box), (QStringList{"update 1 item=7@3 checked", "delete 1 item=8@2", "renameList 1 @5 name=A",
                                             "renameStore 1 store=9@6 name=S", "deleteStore 1 store=10@2",
                                             "renameSection 1 section=4@7 name=X"}));
    }

    void pushSupport()
    {
        Outbox box(clock);
        QVERIFY(box.isEmpty());
        // An empty outbox has nothing to take, and takeNext returns an empty pointer.
        QVERIFY(!box.takeNext());
        box.addItem("a", "1", "A");
        box.addItem("b", "1", "B");
        const auto first = box.takeNext();
        // The taken add is still listed first and still counted, so nothing is lost if the push
        // stops here.
        QCOMPARE(describe(box), (QStringList{"add 1 client=a name=A", "add 1 client=b name=B"}));
        QCOMPARE(box.pendingCount(), 2);
        QVERIFY(!box.isEmpty());
        // A push interrupted by an unexpected error left "a" in flight: the
        // next take puts it back first instead of losing it.
        QCOMPARE(box.takeNext(), first);
        QCOMPARE(box.pendingCount(), 2);
        // clearInFlight drops the flight without requeueing it. prepend then puts it back in
        // front, giving the same order as before.
        box.clearInFlight();
        box.prepend(first);
        QCOMPARE(describe(box), (QStringList{"add 1 client=a name=A", "add 1 client=b name=B"}));
    }

    void restoreCopiesTheOperations()
    {
        Outbox box(clock);
        box.addItem("z", "1", "Z");
        box.takeNext();
        // The vector keeps its own pointers, so the checks below can see whether the outbox
        // changed these objects.
        std::vector<ConstPendingOpPtr> stored{std::make_shared<RenameListOp>("1", kT0, 2, "A"),
                                              std::make_shared<UpdateItemOp>("1", kT0, "7", 2, QString("N"))};
        // Restoring replaces the queue and discards the in-flight add of z.
        box.restore(stored);
        QVERIFY(!box.inFlight());
        QCOMPARE(describe(box), (QStringList{"renameList 1 @2 name=A", "update 1 item=7@2 name=N"}));
        // These changes fold into the restored rename and update inside the outbox only. The
        // checks below show that the caller's objects keep name A and no checked value.
        box.renameList("1", "B", 2);
        box.updateItem("7", "1", 2, true);
        QCOMPARE(static_cast<const RenameListOp&>(*stored[0]).name, QString("A"));
        QVERIFY(!static_cast<const UpdateItemOp&>(*stored[1]).checked);
    }

    // Every kind: the JSON form is written in the documented key order and
    // decodes back to the same operation.
    void jsonRoundTrip_data()
    {
        // The single column holds the exact JSON text, which must survive a decode and an encode
        // unchanged.
        QTest::addColumn<QString>("json");
        // Keys come as type, at and listId, then the kind's own members. Updates always write
        // name, notes and checked, null when unset, and write placement only when set, with
        // nullable storeId and sectionId inside it.
        const char* rows[] = {
            R"({"type":"add","at":"2024-05-01T09:30:00.000Z","listId":"1","clientId":"c","name":"Milk"})",
            R"({"type":"update","at":"2024-05-01T09:30:00.000Z","listId":"1","itemId":"7","baseVersion":2,"name":null,"notes":null,"checked":null})",
            R"({"type":"update","at":"2024-05-01T09:30:00.000Z","listId":"1","itemId":"7","baseVersion":2,"name":"N","notes":"","checked":true,"placement":{"storeId":null,"sectionId":null}})",
            R"({"type":"update","at":"2024-05-01T09:30:00.000Z","listId":"1","itemId":"7","baseVersion":2,"name":null,"notes":"x","checked":false,"placement":{"storeId":"s","sectionId":"x"}})",
            R"({"type":"moveToList","at":"2024-05-01T09:30:00.000Z","listId":"1","itemId":"7","baseVersion":2,"targetListId":"2","name":"Milk","notes":null})",
            R"({"type":"moveToList","at":"2024-05-01T09:30:00.000Z","listId":"1","itemId":"7","baseVersion":2,"targetListId":"2","name":"Milk","notes":"2 l"})",
            R"({"type":"delete","at":"2024-05-01T09:30:00.000Z","listId":"1","itemId":"7","baseVersion":2})",
            R"({"type":"renameList","at":"2024-05-01T09:30:00.000Z","listId":"1","baseVersion":3,"name":"Week"})",
            R"({"type":"deleteList","at":"2024-05-01T09:30:00.000Z","listId":"1","baseVersion":3})",
            R"({"type":"addStore","at":"2024-05-01T09:30:00.000Z","listId":"1","clientId":"c","name":"Shop"})",
            R"({"type":"renameStore","at":"2024-05-01T09:30:00.000Z","listId":"1","storeId":"9","baseVersion":1,"name":"Shop"})",
            R"({"type":"deleteStore","at":"2024-05-01T09:30:00.000Z","listId":"1","storeId":"9","baseVersion":1})",
            R"({"type":"addSection","at":"2024-05-01T09:30:00.000Z","listId":"1","clientId":"c","storeId":"local-s","name":"Dairy"})",
            R"({"type":"renameSection","at":"2024-05-01T09:30:00.000Z","listId":"1","sectionId":"4","baseVersion":1,"name":"Dairy"})",
        };
        // Rows are named by their index, since the JSON itself would make unwieldy names.
        int n = 0;
        for (const char* row : rows)
            QTest::newRow(qPrintable(QString::number(n++))) << QString::fromUtf8(row);
    }
    void jsonRoundTrip()
    {
        QFETCH(QString, json);
        // Decoding stamps "now"; the clock stands at the stored time.
        const auto op = PendingOp::decode(Json::parse(json.toStdString()), *clock);
        // The dump() output is compared as text, so key order, null members and number formatting
        // must all match exactly.
        QCOMPARE(QString::fromStdString(op->toJson().dump()), json);
        // A clone must encode identically, so it copies every member, including the time.
        QCOMPARE(QString::fromStdString(op->clone()->toJson().dump()), json);
    }

    void decodeReadsOptionalMembers()
    {
        // Missing members decode as unset, "placement": null decodes as no placement, and a
        // missing "at" takes the clock's time.
        const auto op = PendingOp::decode(
            Json::parse(R"({"type":"update","listId":"1","itemId":"7","baseVersion":2,"placement":null})"), *clock);
        const auto* update = opAs<UpdateItemOp>(op.get());
        QVERIFY(update);
        QVERIFY(!update->name && !update->notes && !update->checked && !update->placement);
        QCOMPARE(update->at, kT0);
        const auto moved = PendingOp::decode(
            Json::parse(R"({"type":"moveToList","listId":"1","itemId":"7","baseVersion":2,"targetListId":"2","name":"M"})"),
            *clock);
        // A move without notes decodes with notes unset, which encodes as null.
        QVERIFY(!opAs<MoveToListOp>(moved.get())->notes);
    }

    void decodeFailures_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("message");
        // The message column must be a substring of the DecodeError text, except for the unknown
        // type, which must match in full.
        QTest::newRow("unknown type") << R"({"type":"renameItem","listId":"1"})"
                                      << "Unknown outbox op type: renameItem";
        QTest::newRow("no type") << R"({"listId":"1"})" << "missing member \"type\"";
        QTest::newRow("no list") << R"({"type":"deleteList","baseVersion":1})" << "missing member \"listId\"";
        QTest::newRow("list id as number") << R"({"type":"deleteList","listId":1,"baseVersion":1})"
                                           << "\"listId\" must be a string";
        QTest::newRow("base version as text") << R"({"type":"deleteList","listId":"1","baseVersion":"1"})"
                                              << "\"baseVersion\" must be an integer, got string";
        QTest::newRow("base version as float") << R"({"type":"delete","listId":"1","itemId":"7","baseVersion":1.5})"
                                               << "\"baseVersion\" must be an integer, got float";
        QTest::newRow("base version missing") << R"({"type":"delete","listId":"1","itemId":"7"})"
                                              << "missing member \"baseVersion\"";
        QTest::newRow("add without name") << R"({"type":"add","listId":"1","clientId":"c"})"
                                          << "missing member \"name\"";
        QTest::newRow("add with null name") << R"({"type":"add","listId":"1","clientId":"c","name":null})"
                                            << "\"name\" must be a string, got null";
        QTest::newRow("update checked as text")
            << R"({"type":"update","listId":"1","itemId":"7","baseVersion":2,"checked":"true"})"
            << "\"checked\" must be a boolean";
        QTest::newRow("update placement as list")
            << R"({"type":"update","listId":"1","itemId":"7","baseVersion":2,"placement":[]})"
            << "expected a JSON object";
        QTest::newRow("section without store") << R"({"type":"addSection","listId":"1","clientId":"c","name":"D"})"
                                               << "missing member \"storeId\"";
        QTest::newRow("move without target") << R"({"type":"moveToList","listId":"1","itemId":"7","baseVersion":2,"name":"M"})"
                                             << "missing member \"targetListId\"";
        // A bare string is not an object; the same message comes back when placement is an array.
        QTest::newRow("not an object") << R"("add")" << "expected a JSON object";
    }
    void decodeFailures()
    {
        QFETCH(QString, json);
        QFETCH(QString, message);
        try {
            PendingOp::decode(Json::parse(json.toStdString()), *clock);
            // Reached only if decode returned instead of throwing.
            QFAIL("decoded");
        } catch (const DecodeError& e) {
            // contains() lets a message carry context around the checked part; on failure the
            // actual message is printed.
            QVERIFY2(e.message().contains(message), qPrintable(e.message()));
            // The unknown-type message is compared whole, so it must carry nothing else.
            if (message.startsWith("Unknown"))
                QCOMPARE(e.message(), message);
        }
    }
};

// Q_OBJECT in a .cpp file needs the generated moc file included below; the GUI-less main needs no
// display.
QTEST_GUILESS_MAIN(TestOutbox)
#include "tst_outbox.moc"
