/*
 * Exercises Properties, a store of QVariant values keyed by the Property enum of a traits struct.
 * Each change goes two ways: to the record's virtual onPropertyChanged hook with a ChangeReason of
 * set, assign or stream, and to each registered IChangeObserver. Assignment, copying and
 * QDataStream reading each have their own rules for which keys are reported and which observers
 * remain, and these tests pin those rules. Where an observer is declared after its record, the
 * test deregisters it before scope end. The observer is destroyed first, and the record would
 * otherwise report its own destruction to a dead object.
 */
#include "Properties.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QDataStream>
#include <QPair>
#include <QVector>

namespace {

struct SampleTraits
{
    enum Property { Alpha = 0, Beta = 1, Gamma = 2, Delta = 3 };
};

using Record = Properties<SampleTraits>;

// Remembers every change the hook sees, in order.
class SampleRecord : public SampleTraits, public Properties<SampleTraits>
{
public:
    // Reasons are kept as int so expectations can be written as plain brace lists.
    QVector<QPair<int, int>> hookCalls; // (key, reason)

    void onPropertyChanged(Property property, ChangeReason reason) override
    {
        hookCalls.append(qMakePair(int(property), int(reason)));
    }
};

// Keeps every observer callback in arrival order, so tests can count notifications and compare
// payloads.
class RecordingObserver : public Record::IChangeObserver
{
public:
    QVector<QPair<int, QVariant>> changes;
    QVector<QPair<int, QString>> validations;
    // Pointers are only counted, never dereferenced, since the records they name are already
    // destroyed when this is read.
    QVector<Record*> destroyed;

    void onPropertyValueChanged(SampleTraits::Property property, const QVariant& value) override
    {
        changes.append(qMakePair(int(property), value));
    }
    void onPropertyValidated(SampleTraits::Property property, const QString& message) override
    {
        validations.append(qMakePair(int(property), message));
    }
    void onPropertiesDestroyed(Record* properties) override { destroyed.append(properties); }

    // Returns the first change for key; when there is none it returns an invalid QVariant, which
    // would also pass an expect-invalid check, so the ADD_FAILURE is what catches a missing
    // report.
    QVariant changeFor(int key) const
    {
        for (const auto& change : changes)
            if (change.first == key)
                return change.second;
        ADD_FAILURE() << "no change for key " << key;
        return QVariant();
    }
};

// QDataStream on a QByteArray writes into it as it goes, so bytes holds the whole stream by
// return.
QByteArray streamed(const Record& record)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    record.streamWrite(out);
    return bytes;
}

} // namespace

TEST(Properties, StoresAnyValueIncludingInvalidOnes)
{
    Record record;
    EXPECT_FALSE(record.hasProperty(SampleTraits::Alpha));
    EXPECT_FALSE(record.getProperty(SampleTraits::Alpha).isValid());

    record.setProperty(SampleTraits::Alpha, 42);
    record.setProperty(SampleTraits::Beta, QVariant());
    record.setProperty(SampleTraits::Alpha, QStringLiteral("replaced"));

    EXPECT_EQ(record.getProperty(SampleTraits::Alpha).toString(), QStringLiteral("replaced"));
    // hasProperty reports a stored key even when its value is an invalid QVariant; getProperty
    // alone cannot tell that from an absent key.
    EXPECT_TRUE(record.hasProperty(SampleTraits::Beta));
    EXPECT_FALSE(record.getProperty(SampleTraits::Beta).isValid());
    EXPECT_FALSE(record.hasProperty(SampleTraits::Gamma));
}

TEST(Properties, SetNotifiesObserversAndHookEveryTime)
{
    SampleRecord record;
    RecordingObserver observer;
    record.registerChangeObserver(&observer);

    record.setProperty(SampleTraits::Gamma, 7);
    // Setting the same value again still notifies: two observer calls and two hook calls, with no
    // equality filter.
    record.setProperty(SampleTraits::Gamma, 7);

    ASSERT_EQ(observer.changes.size(), 2);
    EXPECT_EQ(observer.changes[1], qMakePair(int(SampleTraits::Gamma), QVariant(7)));
    EXPECT_EQ(record.hookCalls,
              (QVector<QPair<int, int>>{{SampleTraits::Gamma, Record::ChangeReason_set},
                                        {SampleTraits::Gamma, Record::ChangeReason_set}}));

    // A validation message reaches observers without changing any stored value.
    record.notifyPropertyValidated(SampleTraits::Beta, QStringLiteral("out of range"));
    EXPECT_EQ(observer.validations,
              (QVector<QPair<int, QString>>{{SampleTraits::Beta, QStringLiteral("out of range")}}));
    record.deregisterChangeObserver(&observer);
}

TEST(Properties, DoubleRegistrationIsUndoneByOneDeregistration)
{
    Record record;
    RecordingObserver observer;
    record.registerChangeObserver(&observer);
    // Registration behaves as a set: the second call adds nothing, so one change gives one call
    // and one deregistration ends them all.
    record.registerChangeObserver(&observer);
    record.setProperty(SampleTraits::Alpha, 1);
    EXPECT_EQ(observer.changes.size(), 1);

    record.deregisterChangeObserver(&observer);
    record.setProperty(SampleTraits::Alpha, 2);
    EXPECT_EQ(observer.changes.size(), 1);
}

TEST(Properties, AssignmentReplacesValuesAndReportsRemovedKeysAsInvalid)
{
    SampleRecord target;
    target.setProperty(SampleTraits::Alpha, 1);
    target.setProperty(SampleTraits::Beta, 2);
    target.hookCalls.clear();
    RecordingObserver observer;
    target.registerChangeObserver(&observer);

    Record source;
    source.setProperty(SampleTraits::Beta, 20);
    source.setProperty(SampleTraits::Delta, 40);

    // source is a plain Record, so assignment goes through the base reference; SampleRecord's
    // implicit operator= only takes a SampleRecord.
    static_cast<Record&>(target) = source;

    EXPECT_TRUE(target == source);
    EXPECT_FALSE(target.hasProperty(SampleTraits::Alpha));
    // Three reports: Alpha removed, sent as an invalid QVariant, Beta 2 to 20, and Delta added;
    // Gamma, absent on both sides, is not reported.
    ASSERT_EQ(observer.changes.size(), 3);
    EXPECT_FALSE(observer.changeFor(SampleTraits::Alpha).isValid());
    EXPECT_EQ(observer.changeFor(SampleTraits::Beta), QVariant(20));
    EXPECT_EQ(observer.changeFor(SampleTraits::Delta), QVariant(40));
    ASSERT_EQ(target.hookCalls.size(), 3);
    for (const auto& call : target.hookCalls)
        EXPECT_EQ(call.second, int(Record::ChangeReason_assign));

    // Observers stay with their object through an assignment.
    target.setProperty(SampleTraits::Gamma, 3);
    EXPECT_EQ(observer.changes.size(), 4);
    target.deregisterChangeObserver(&observer);
}

TEST(Properties, AssigningEmptyToEmptyTellsNobody)
{
    SampleRecord target;
    RecordingObserver observer;
    target.registerChangeObserver(&observer);
    // Neither side holds a key, so nothing is reported to hook or observer.
    static_cast<Record&>(target) = Record();
    EXPECT_TRUE(observer.changes.isEmpty());
    EXPECT_TRUE(target.hookCalls.isEmpty());
    target.deregisterChangeObserver(&observer);
}

TEST(Properties, CopyTakesValuesButNoObservers)
{
    RecordingObserver observer;
    {
        Record source;
        source.setProperty(SampleTraits::Alpha, 5);
        source.registerChangeObserver(&observer);

        // The copy takes values only; with no observers, changing it reaches nobody and leaves the
        // source at 5.
        Record copy(source);
        EXPECT_TRUE(copy == source);
        copy.setProperty(SampleTraits::Alpha, 6);
        EXPECT_EQ(observer.changes.size(), 0);
        EXPECT_EQ(source.getProperty(SampleTraits::Alpha).toInt(), 5);
        EXPECT_FALSE(copy == source);
    }
    // Only the source was observed, so only it reports its destruction.
    EXPECT_EQ(observer.destroyed.size(), 1);
}

TEST(Properties, StreamRoundTripWritesDescendingKeysAndReadsAscending)
{
    Record written;
    written.setProperty(SampleTraits::Alpha, 1.5);
    written.setProperty(SampleTraits::Gamma, QStringLiteral("text"));
    // Beta holds an invalid value yet is streamed, making three entries.
    written.setProperty(SampleTraits::Beta, QVariant());
    const QByteArray bytes = streamed(written);

    // Header and the first (largest) key, in Qt's default big-endian form.
    EXPECT_EQ(bytes.left(12), QByteArray::fromHex("00000001" "00000003" "00000002"));

    SampleRecord read;
    // Reading replaces the whole content, and the three observer changes below show Delta's
    // removal goes unreported.
    read.setProperty(SampleTraits::Delta, 99); // vanishes silently
    read.hookCalls.clear();
    RecordingObserver observer;
    read.registerChangeObserver(&observer);
    QDataStream in(bytes);
    read.streamRead(in);

    EXPECT_TRUE(read == written);
    // Hooks run in ascending key order with reason stream, though the keys were written
    // descending.
    EXPECT_EQ(read.hookCalls,
              (QVector<QPair<int, int>>{{SampleTraits::Alpha, Record::ChangeReason_stream},
                                        {SampleTraits::Beta, Record::ChangeReason_stream},
                                        {SampleTraits::Gamma, Record::ChangeReason_stream}}));
    EXPECT_EQ(observer.changes.size(), 3);
    read.deregisterChangeObserver(&observer);
}

TEST(Properties, EmptyRecordStreamsVersionAndZeroCount)
{
    // Eight bytes: version 1 and count 0, with no entries after them.
    EXPECT_EQ(streamed(Record()), QByteArray::fromHex("00000001" "00000000"));
}

TEST(Properties, WrongVersionThrowsAndLeavesRecordUnchanged)
{
    struct Case { QByteArray bytes; int version; };
    const Case cases[] = {
        {QByteArray::fromHex("00000002" "00000000"), 2},
        {QByteArray(), 0}, // nothing to read at all
    };
    for (const Case& c : cases) {
        SampleRecord record;
        record.setProperty(SampleTraits::Alpha, 1);
        record.hookCalls.clear();
        const Record before = record;
        QDataStream in(c.bytes);
        try {
            record.streamRead(in);
            // ADD_FAILURE rather than FAIL, so the checks on record below still run.
            ADD_FAILURE() << "no exception for version " << c.version;
        } catch (const StreamableVersionException& e) {
            EXPECT_EQ(e.getVersion(), c.version);
            // The exception carries the file and line of its throw site, so moving that check
            // within the header changes these values.
            EXPECT_EQ(e.getLine(), 127);
            EXPECT_EQ(e.getFile(), QStringLiteral("../../utils/core/include/Properties"));
        }
        // The version is checked before anything is cleared, so a refused stream keeps Alpha and
        // fires no hook.
        EXPECT_TRUE(record == before);
        EXPECT_TRUE(record.hookCalls.isEmpty());
    }
}

TEST(Properties, TruncatedStreamLeavesNoValuesAndTellsNobody)
{
    Record written;
    written.setProperty(SampleTraits::Alpha, 1);
    written.setProperty(SampleTraits::Beta, QStringLiteral("long enough text"));
    const QByteArray full = streamed(written);

    // Cut inside the last value, and a count that promises far more than follows.
    QByteArray lying = full;
    // Bytes 4 to 7 hold the entry count; 0x7fffffff promises far more entries than follow, so
    // reading runs off the end.
    lying.replace(4, 4, QByteArray::fromHex("7fffffff"));
    for (const QByteArray& bytes : {full.left(full.size() - 3), lying}) {
        SampleRecord read;
        read.setProperty(SampleTraits::Gamma, 3);
        read.hookCalls.clear();
        RecordingObserver observer;
        read.registerChangeObserver(&observer);
        QDataStream in(bytes);
        read.streamRead(in);
        // Unlike a wrong version, a stream that fails after its header leaves the record empty,
        // dropping the earlier Gamma as well, with no hook or observer call for either.
        EXPECT_FALSE(read.hasProperty(SampleTraits::Alpha));
        EXPECT_FALSE(read.hasProperty(SampleTraits::Gamma));
        EXPECT_TRUE(read == Record());
        EXPECT_TRUE(observer.changes.isEmpty());
        EXPECT_TRUE(read.hookCalls.isEmpty());
        read.deregisterChangeObserver(&observer);
    }
}

TEST(Properties, HookMayStoreDerivedValuesWhileStreamIsRead)
{
    // A record that keeps Delta as twice Alpha, whatever route Alpha arrives by.
    class DerivingRecord : public SampleTraits, public Properties<SampleTraits>
    {
    public:
        void onPropertyChanged(Property property, ChangeReason) override
        {
            // setProperty inside the hook re-enters notification; the hook for Delta does nothing,
            // which ends the recursion.
            if (property == Alpha)
                setProperty(Delta, getProperty(Alpha).toInt() * 2);
        }
    };
    Record written;
    written.setProperty(SampleTraits::Alpha, 4);
    written.setProperty(SampleTraits::Beta, 1);
    const QByteArray bytes = streamed(written);

    DerivingRecord read;
    QDataStream in(bytes);
    read.streamRead(in);
    // Alpha 4 yields Delta 8 through the hook, though Delta was never streamed.
    EXPECT_EQ(read.getProperty(SampleTraits::Delta).toInt(), 8);
    EXPECT_EQ(read.getProperty(SampleTraits::Beta).toInt(), 1);

    // A streamed value that the hook has already replaced: observers are told
    // the value the record holds, so the last word they hear is the truth.
    written.setProperty(SampleTraits::Delta, 99);
    // This stream holds Alpha 4, Beta 1 and Delta 99.
    const QByteArray withDelta = streamed(written);
    DerivingRecord observed;
    RecordingObserver observer;
    observed.registerChangeObserver(&observer);
    QDataStream in2(withDelta);
    observed.streamRead(in2);
    // Delta ends at 8, not 99. For that to hold, every streamed value is stored before any hook
    // runs, so Alpha's hook writes Delta last.
    EXPECT_EQ(observed.getProperty(SampleTraits::Delta).toInt(), 8);
    ASSERT_FALSE(observer.changes.isEmpty());
    EXPECT_EQ(observer.changes.last(), qMakePair(int(SampleTraits::Delta), QVariant(8)));
    observed.deregisterChangeObserver(&observer);
}
