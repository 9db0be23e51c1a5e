#pragma once

#include "Variant.h"

#include <QDataStream>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVariant>

// Thrown when a property stream carries a layout version this code cannot read.
class StreamableVersionException
{
public:
    StreamableVersionException(const QString& file, int line, int version)
        : m_file(file), m_line(line), m_version(version)
    {
    }

    QString getFile() const { return m_file; }
    int getLine() const { return m_line; }
    int getVersion() const { return m_version; }

private:
    QString m_file;
    int m_line;
    int m_version;
};

// A record of values keyed by the enumeration Traits::Property. Records
// describe their vocabulary in an empty traits class and store their defaults
// with setProperty; keys and values are stored exactly as given, ranges are
// the callers' business.
//
// Observers are per object: they are never copied with the values, and they
// are not owned. The change hook onPropertyChanged lets a record derive values
// whenever one arrives, whatever the route (set, assignment or stream).
//
// The key type is Traits::Property, spelt out in full: a record derives from
// its traits class as well, so an alias of the same name here would make
// "Property" ambiguous inside every record.
//
// Not thread-safe: a record and its observers are used by one thread at a time.
template <typename Traits>
class Properties
{
public:
    enum ChangeReason {
        ChangeReason_set = 0,
        ChangeReason_assign = 1,
        ChangeReason_stream = 2
    };

    class IChangeObserver
    {
    public:
        virtual ~IChangeObserver() {}
        virtual void onPropertyValueChanged(typename Traits::Property property, const QVariant& value) = 0;
        virtual void onPropertyValidated(typename Traits::Property property, const QString& message) = 0;
        virtual void onPropertiesDestroyed(Properties* properties) = 0;
    };

    Properties() = default;

    Properties(const Properties& other) : m_values(other.m_values) {}

    Properties& operator=(const Properties& other)
    {
        QSet<int> keys = keySet();
        m_values = other.m_values;
        keys.unite(keySet());
        for (const int key : qAsConst(keys)) {
            const QVariant value = m_values.value(key);
            notifyValueChanged(key, value);
            onPropertyChanged(static_cast<typename Traits::Property>(key), ChangeReason_assign);
        }
        return *this;
    }

    virtual ~Properties()
    {
        const QSet<IChangeObserver*> observers = m_observers;
        for (IChangeObserver* observer : observers)
            observer->onPropertiesDestroyed(this);
    }

    void setProperty(typename Traits::Property property, const Variant& value)
    {
        const int key = static_cast<int>(property);
        m_values.insert(key, value);
        notifyValueChanged(key, value);
        onPropertyChanged(property, ChangeReason_set);
    }

    Variant getProperty(typename Traits::Property property) const
    {
        return Variant(m_values.value(static_cast<int>(property)));
    }

    bool hasProperty(typename Traits::Property property) const
    {
        return m_values.contains(static_cast<int>(property));
    }

    bool operator==(const Properties& other) const { return m_values == other.m_values; }
    bool operator!=(const Properties& other) const { return !(*this == other); }

    void registerChangeObserver(IChangeObserver* observer) { m_observers.insert(observer); }
    void deregisterChangeObserver(IChangeObserver* observer) { m_observers.remove(observer); }

    void notifyPropertyValidated(typename Traits::Property property, const QString& message)
    {
        const QSet<IChangeObserver*> observers = m_observers;
        for (IChangeObserver* observer : observers)
            observer->onPropertyValidated(property, message);
    }

    virtual QString validate() { return QString(); }

    // Version 1: version, count, then (key, value) pairs from the largest key
    // to the smallest, all in the caller's stream settings.
    virtual void streamWrite(QDataStream& stream) const
    {
        stream << qint32(1) << quint32(m_values.size());
        for (auto it = m_values.constEnd(); it != m_values.constBegin();) {
            --it;
            stream << qint32(it.key()) << it.value();
        }
    }

    virtual void streamRead(QDataStream& stream)
    {
        qint32 version = 0;
        stream >> version;
        if (version != 1)
            throw StreamableVersionException(QStringLiteral("../../utils/core/include/Properties"), 127, version);
        streamRead_v1(stream);
    }

    // A stream that ends or fails inside the body leaves no values and tells
    // nobody: half a record would look like a valid one.
    void streamRead_v1(QDataStream& stream)
    {
        m_values.clear();
        quint32 count = 0;
        stream >> count;
        for (quint32 i = 0; i < count && stream.status() == QDataStream::Ok; ++i) {
            qint32 key = 0;
            QVariant value;
            stream >> key >> value;
            if (stream.status() != QDataStream::Ok)
                break;
            m_values.insert(key, value);
        }
        if (stream.status() != QDataStream::Ok) {
            m_values.clear();
            return;
        }
        // The hook may store derived values: walk the keys that were read, and
        // tell each one's value as the record holds it by then.
        const QList<int> keys = m_values.keys();
        for (const int key : keys) {
            notifyValueChanged(key, m_values.value(key));
            onPropertyChanged(static_cast<typename Traits::Property>(key), ChangeReason_stream);
        }
    }

    virtual void onPropertyChanged(typename Traits::Property property, ChangeReason reason)
    {
        Q_UNUSED(property);
        Q_UNUSED(reason);
    }

private:
    QSet<int> keySet() const
    {
        QSet<int> keys;
        for (auto it = m_values.constBegin(); it != m_values.constEnd(); ++it)
            keys.insert(it.key());
        return keys;
    }

    // Observers may register or leave while being told; they see the change
    // from the next notification on.
    void notifyValueChanged(int key, const QVariant& value)
    {
        const QSet<IChangeObserver*> observers = m_observers;
        for (IChangeObserver* observer : observers)
            observer->onPropertyValueChanged(static_cast<typename Traits::Property>(key), value);
    }

    QMap<int, QVariant> m_values;
    QSet<IChangeObserver*> m_observers;
};
